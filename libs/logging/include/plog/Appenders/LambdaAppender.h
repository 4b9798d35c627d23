#pragma once

#include <functional>
#include <utility>

#include "plog/IAppender.h"

namespace plog {

// Threads: any thread writes; the function runs under the appender lock, which setFunction
// takes too, so a replaced function is never running once setFunction returns.
class LambdaAppender : public IAppender {
public:
    using Function = std::function<void(const Record&)>;

    LambdaAppender() = default;
    explicit LambdaAppender(Function function) : m_function(std::move(function)) {}

    void setFunction(Function function)
    {
        auto lock = getLock();
        m_function = std::move(function);
    }

    void write(const Record& record) override
    {
        auto lock = getLock();
        if (m_function)
            m_function(record);
    }

private:
    Function m_function;
};

} // namespace plog
