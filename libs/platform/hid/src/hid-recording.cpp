#include "platform/hid-recording.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace platform::hid {

struct RecordingHidBackend::Journal {
    mutable std::mutex mutex;
    bool enumerationFails = false;
    std::vector<RecordedWrite> writes;
    std::vector<std::string> opened;
    std::vector<std::string> closed;
    std::vector<std::pair<std::string, unsigned>> inputBuffers;
};

namespace {

class RecordingDevice : public HidDevice {
public:
    RecordingDevice(FakeInterface config, std::shared_ptr<RecordingHidBackend::Journal> journal)
        : config_(std::move(config)), journal_(std::move(journal))
    {
    }

    ~RecordingDevice() override
    {
        std::lock_guard<std::mutex> lock(journal_->mutex);
        journal_->closed.push_back(config_.path);
    }

    std::optional<DeviceAttributes> attributes() override
    {
        if (config_.attributesFail)
            return std::nullopt;
        return config_.attributes;
    }

    std::optional<DeviceCaps> capabilities() override
    {
        if (config_.capsFail)
            return std::nullopt;
        return config_.caps;
    }

    bool setNumInputBuffers(unsigned count) override
    {
        std::lock_guard<std::mutex> lock(journal_->mutex);
        journal_->inputBuffers.emplace_back(config_.path, count);
        return !config_.inputBuffersFail;
    }

    bool write(const uint8_t* data, size_t size) override { return record(data, size, false); }
    bool setOutputReport(const uint8_t* data, size_t size) override { return record(data, size, true); }

private:
    bool record(const uint8_t* data, size_t size, bool outputReport)
    {
        std::vector<uint8_t> bytes(data, data + size);
        {
            std::lock_guard<std::mutex> lock(journal_->mutex);
            journal_->writes.push_back({config_.path, bytes, outputReport});
        }
        return !config_.acceptWrite || config_.acceptWrite(bytes);
    }

    FakeInterface config_;
    std::shared_ptr<RecordingHidBackend::Journal> journal_;
};

} // namespace

RecordingHidBackend::RecordingHidBackend(std::vector<FakeInterface> interfaces)
    : interfaces_(std::move(interfaces)), journal_(std::make_shared<Journal>())
{
}

std::optional<std::vector<std::string>> RecordingHidBackend::enumerate()
{
    {
        std::lock_guard<std::mutex> lock(journal_->mutex);
        if (journal_->enumerationFails)
            return std::nullopt;
    }
    std::vector<std::string> paths;
    for (const auto& i : interfaces_)
        paths.push_back(i.path);
    return paths;
}

std::unique_ptr<HidDevice> RecordingHidBackend::open(const std::string& path)
{
    const auto it = std::find_if(interfaces_.begin(), interfaces_.end(),
                                 [&](const FakeInterface& i) { return i.path == path; });
    if (it == interfaces_.end() || it->openFails)
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(journal_->mutex);
        journal_->opened.push_back(path);
    }
    return std::make_unique<RecordingDevice>(*it, journal_);
}

void RecordingHidBackend::setEnumerationFails(bool fails)
{
    std::lock_guard<std::mutex> lock(journal_->mutex);
    journal_->enumerationFails = fails;
}

std::vector<RecordedWrite> RecordingHidBackend::writes() const
{
    std::lock_guard<std::mutex> lock(journal_->mutex);
    return journal_->writes;
}

std::vector<std::string> RecordingHidBackend::opened() const
{
    std::lock_guard<std::mutex> lock(journal_->mutex);
    return journal_->opened;
}

std::vector<std::string> RecordingHidBackend::closed() const
{
    std::lock_guard<std::mutex> lock(journal_->mutex);
    return journal_->closed;
}

std::vector<std::pair<std::string, unsigned>> RecordingHidBackend::inputBufferRequests() const
{
    std::lock_guard<std::mutex> lock(journal_->mutex);
    return journal_->inputBuffers;
}

int RecordingHidBackend::openCount() const
{
    std::lock_guard<std::mutex> lock(journal_->mutex);
    return static_cast<int>(journal_->opened.size()) - static_cast<int>(journal_->closed.size());
}

} // namespace platform::hid
