/*
 * SetUp seeds a shared counter with the real time and installs fakeNow, advance adds to the
 * counter, and TearDown passes nullptr to setNowFunction. The counter is a function-local static
 * atomic, so the header needs no separate definition and any thread may read it.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "util-ex.h"
#include "plog/Record.h"

// Makes the log clock stand still until a test advances it, so timing fields are exact.
class FakeClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        nowNs() = UtilEx::Clock::now().time_since_epoch().count();
        UtilEx::setNowFunction(&fakeNow);
    }
    void TearDown() override { UtilEx::setNowFunction(nullptr); }

    static UtilEx::Clock::time_point fakeNow()
    {
        return UtilEx::Clock::time_point(UtilEx::Clock::duration(nowNs().load()));
    }
    static void advance(std::chrono::microseconds d) { nowNs() += std::chrono::nanoseconds(d).count(); }
    static plog::Record record() { return plog::Record(plog::info, "f", 1, "file", nullptr, 0); }

private:
    static std::atomic<int64_t>& nowNs()
    {
        static std::atomic<int64_t> ns{0};
        return ns;
    }
};
