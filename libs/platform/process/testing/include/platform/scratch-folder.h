#pragma once

#include <cstdlib>
#include <string>

namespace platform::testing {

// A fresh folder below /tmp for programs a test lays out, removed with everything in it;
// path() is empty when it could not be made.
class ScratchFolder {
public:
    ScratchFolder()
    {
        char name[] = "/tmp/velmor-scratch-XXXXXX";
        if (::mkdtemp(name))
            m_path = name;
    }
    ~ScratchFolder()
    {
        // rm walks a tree deeper than PATH_MAX, which std::filesystem does not.
        if (!m_path.empty())
            (void)!std::system(("rm -rf '" + m_path + "'").c_str());
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace platform::testing
