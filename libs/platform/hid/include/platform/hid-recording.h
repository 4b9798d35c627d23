#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/hid.h"
#include "platform/vmulti-reports.h"

namespace platform::hid {

// A device interface that the recording backend presents, and how it misbehaves. By default
// it is the vmulti control collection.
struct FakeInterface {
    std::string path;
    DeviceAttributes attributes{vmulti::vendorId, vmulti::productId, 1};
    DeviceCaps caps{vmulti::usagePage, vmulti::controlUsage, vmulti::controlReportSize, vmulti::controlReportSize};
    bool openFails = false;
    bool attributesFail = false;
    bool capsFail = false;
    bool inputBuffersFail = false;
    // Decides each write; every write succeeds without it.
    std::function<bool(const std::vector<uint8_t>&)> acceptWrite;
};

struct RecordedWrite {
    std::string path;
    std::vector<uint8_t> bytes;
    bool setOutputReport = false;
};

// Test backend: presents configurable interfaces and records what is done to them.
// Threads: any; the journal has its own mutex.
class RecordingHidBackend : public HidBackend {
public:
    explicit RecordingHidBackend(std::vector<FakeInterface> interfaces);

    std::optional<std::vector<std::string>> enumerate() override;
    std::unique_ptr<HidDevice> open(const std::string& path) override;

    void setEnumerationFails(bool fails);
    std::vector<RecordedWrite> writes() const;
    std::vector<std::string> opened() const;
    std::vector<std::string> closed() const;
    std::vector<std::pair<std::string, unsigned>> inputBufferRequests() const;
    // Handles opened and not yet closed.
    int openCount() const;

    struct Journal;

private:
    std::vector<FakeInterface> interfaces_;
    std::shared_ptr<Journal> journal_;
};

} // namespace platform::hid
