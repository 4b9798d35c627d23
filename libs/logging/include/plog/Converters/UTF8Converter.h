#pragma once

#include <string>

namespace plog {

// Text is UTF-8 already; a new file starts with the byte-order mark.
class UTF8Converter {
public:
    static std::string header(const std::string& text) { return "\xEF\xBB\xBF" + convert(text); }
    static const std::string& convert(const std::string& text) { return text; }
};

// Log files use CR LF line ends on every platform.
template <class NextConverter = UTF8Converter>
class NativeEOLConverter {
public:
    static std::string header(const std::string& text) { return NextConverter::header(toCrLf(text)); }
    static std::string convert(const std::string& text) { return NextConverter::convert(toCrLf(text)); }

private:
    static std::string toCrLf(const std::string& text)
    {
        std::string out;
        out.reserve(text.size() + 2);
        for (char c : text) {
            if (c == '\n')
                out += '\r';
            out += c;
        }
        return out;
    }
};

} // namespace plog
