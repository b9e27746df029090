// The callbacks of vela::Board (ser_vela/detail/callbacks.hpp behind
// on_event and on_link) against the emulated board: replacing and removing
// them, refusing calls that would wait for themselves, keeping what they
// throw, and the link callback across an unplugged and replugged board.
// Also built as C++17 (see CMakeLists.txt).
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cpp_fixture.h"
#include "ser_vela.hpp"
#include "test_util.h"
#include "vela_sim.h"

namespace {

// The text of a kept std::runtime_error; "none" when nothing was kept.
std::string message_of(std::exception_ptr thrown) {
    if (!thrown) return "none";
    try {
        std::rethrow_exception(thrown);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
}

// A thread-safe record of what the link callback was told.
class LinkLog {
   public:
    void add(bool up) {
        std::lock_guard<std::mutex> guard(mutex_);
        changes_.push_back(up);
    }
    std::vector<bool> changes() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return changes_;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<bool> changes_;
};

// A board behind a link path of its own, which the emulator can unplug and
// plug back in under the same name; reconnection restores the settings.
class CppLinkTest : public CppBoardTest {
   protected:
    void SetUp() override {
        link = testutil::scratch_path(
            "ser_vela_cpp_link_" +
            testutil::test_name(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        velasim::Options options;
        options.link = link;
        sim = std::make_unique<velasim::Emulator>(options);
        board = vela::Board::open(link, vela::Baud::b9600);
        board.reconnect(vela::Reconnect::restore);
    }

    // Unplugs the board and plugs it back in; `b` must see the link go
    // down and come back.
    void unplug_and_plug(const vela::Board &b) {
        sim->unplug();
        ASSERT_TRUE(wait_until([&] { return !b.link_up(); }, 10s))
            << "the hang-up did not take the link down";
        sim->plug();
        ASSERT_TRUE(wait_until([&] { return b.link_up(); }, 10s)) << "the board did not come back";
    }

    std::string link;
};

// ---- callbacks -----------------------------------------------------------------

using CppCallbacks = CppBoardTest;

TEST_F(CppCallbacks, ReplacingAndRemovingTheCallback) {
    board.watch(3, 1);
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    board.on_event([&](vela::Event) { ++first; });
    EXPECT_TRUE(change_port3_until([&] { return first >= 1; }));

    std::error_code ec = vela::errc::timeout;
    board.on_event([&](vela::Event) { ++second; }, ec);
    EXPECT_FALSE(ec);
    const int first_after = first;
    EXPECT_TRUE(change_port3_until([&] { return second >= 2; }));
    EXPECT_EQ(first, first_after) << "the replaced callback still ran";

    board.on_event(nullptr);
    const int second_after = second;
    // Events still reach waiters, but no callback any more.
    EXPECT_EQ(wait_while_changing([&] { return board.wait({1}, 10s); }).id, 1);
    EXPECT_EQ(second, second_after) << "the removed callback still ran";
    EXPECT_EQ(board.take_callback_exception(), nullptr) << "an empty handler was called";

    board.on_event([&](vela::Event) { ++first; });  // installing again works
    EXPECT_TRUE(change_port3_until([&] { return first > first_after; }));
    board.close();  // before the counters go out of scope
}

TEST_F(CppCallbacks, CallbackCannotRemoveItselfOrCloseTheBoard) {
    board.watch(3, 1);
    std::promise<std::vector<std::error_code>> codes;
    std::atomic<bool> reported{false};
    board.on_event([&](vela::Event) {
        if (reported.exchange(true)) return;
        std::vector<std::error_code> seen(2);
        board.on_event(nullptr, seen[0]);
        board.close(seen[1]);
        codes.set_value(seen);
    });
    auto result = codes.get_future();
    EXPECT_TRUE(
        change_port3_until([&] { return result.wait_for(0ms) == std::future_status::ready; }));
    expect_refused_from_callback(result.get());
    board.close();  // before the promise goes out of scope
}

TEST_F(CppCallbacks, ThrowingCallbackIsCaughtAndEventsKeepFlowing) {
    board.watch(3, 1);
    std::atomic<int> calls{0};
    std::atomic<int> first_value{-1};
    board.on_event([&](vela::Event e) {
        int expected = -1;
        first_value.compare_exchange_strong(expected, e.value);
        ++calls;
        throw std::runtime_error("callback failed on " + std::to_string(e.value));
    });
    EXPECT_TRUE(change_port3_until([&] { return calls >= 3; }));

    std::exception_ptr thrown = board.take_callback_exception();
    ASSERT_NE(thrown, nullptr);
    EXPECT_EQ(message_of(thrown), "callback failed on " + std::to_string(first_value.load()))
        << "not the first exception";
    // Waiters still get events, and the next failure is kept again.
    EXPECT_EQ(wait_while_changing([&] { return board.wait({1}, 10s); }).id, 1);
    EXPECT_TRUE(change_port3_until([&] { return board.take_callback_exception() != nullptr; }));

    // One thrown just before the close is still there after it.
    const int calls_before_close = calls;
    EXPECT_TRUE(change_port3_until([&] { return calls > calls_before_close; }));
    std::error_code ec;
    board.close(ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_NE(board.take_callback_exception(), nullptr) << "lost at close";
}

TEST_F(CppCallbacks, DestructorWaitsForTheRunningCallback) {
    board.watch(3, 1);
    auto owned = std::make_shared<int>(0);
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    board.on_event([&entered, &left, owned](vela::Event) {
        entered = true;
        std::this_thread::sleep_for(100ms);  // keeps the callback busy while the board closes
        ++*owned;                            // touches the callback's own state
        left = true;
    });
    std::atomic<bool> stop{false};
    std::thread changer;
    {
        vela::Board local = std::move(board);
        ASSERT_TRUE(change_port3_until([&] { return entered.load(); }));
        changer = std::thread([&] {  // events keep coming while the board closes
            int level = 0;
            while (!stop) {
                sim->set_input_byte(3, (++level % 255) + 1);
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    EXPECT_TRUE(left) << "the board closed under a running callback";
    EXPECT_EQ(owned.use_count(), 1) << "the callback's state outlived the board";
    stop = true;
    changer.join();
    EXPECT_TRUE(opens_again(sim->path())) << "the device is still held";
}

// ---- the link ----------------------------------------------------------------

// installed, else on a link thread of the library: both must tell the same.
class CppLinkChanges : public CppLinkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CppLinkChanges, CallbackSeesDownThenUpAndTheBoardWorksAfter) {
    const bool with_event_callback = GetParam();
    std::atomic<int> events{0};
    board.watch(3, 1);
    if (with_event_callback) board.on_event([&](vela::Event) { ++events; });
    LinkLog log;
    std::atomic<bool> up_seen_by_callback{false};
    board.on_link([&](bool up) {
        // Reading the state from the callback works and agrees with it. It
        // is read before the change is logged: the test waits for the log.
        if (up) up_seen_by_callback = board.link_up();
        log.add(up);
    });
    std::error_code ec;
    EXPECT_TRUE(board.link_up(ec));
    EXPECT_FALSE(ec);

    sim->unplug();
    ASSERT_TRUE(wait_until([&] { return log.changes() == std::vector<bool>{false}; }, 10s));
    EXPECT_FALSE(board.link_up());
    ec = vela::errc::timeout;
    board.write(2, 1, ec);
    EXPECT_EQ(ec, vela::errc::serial_error) << "a command during the outage";

    sim->plug();
    ASSERT_TRUE(wait_until([&] { return log.changes().size() == 2; }, 10s))
        << "the board did not come back";
    EXPECT_EQ(log.changes(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(up_seen_by_callback);
    EXPECT_TRUE(board.link_up());

    // Restored: the watch of port 3 gives events again, and requests work.
    sim->set_input_byte(3, 0x42);
    EXPECT_EQ(board.read(3), 0x42);
    EXPECT_EQ(wait_while_changing([&] { return board.wait({1}, 10s); }).id, 1);
    if (with_event_callback) {
        EXPECT_TRUE(change_port3_until([&] { return events > 0; }));
    }
    EXPECT_EQ(board.take_callback_exception(), nullptr);
    board.close();  // before the log goes out of scope
}

INSTANTIATE_TEST_SUITE_P(Threads,
                         CppLinkChanges,
                         ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param_info) {
                             return param_info.param ? std::string("OnTheEventThread")
                                                     : std::string("OnALinkThread");
                         });

using CppLinkCallbacks = CppLinkTest;

TEST_F(CppLinkCallbacks, LinkCallbackStateFollowsTheBoardThroughMoves) {
    auto log = std::make_shared<LinkLog>();
    board.on_link([log](bool up) { log->add(up); });
    vela::Board first(std::move(board));
    vela::Board second;
    second = std::move(first);
    unplug_and_plug(second);
    EXPECT_TRUE(wait_until(
        [&] {
            return log->changes() == std::vector<bool>{false, true};
        },
        10s))
        << "seen: " << log->changes().size() << " changes";
    second.close();
    EXPECT_EQ(log.use_count(), 1) << "the link callback was not released at close";
}

TEST_F(CppLinkCallbacks, ReplacedOrRemovedLinkCallbackIsNotCalled) {
    LinkLog first;
    LinkLog second;
    board.on_link([&](bool up) { first.add(up); });
    unplug_and_plug(board);
    ASSERT_TRUE(wait_until([&] { return first.changes().size() == 2; }, 10s));

    board.on_link([&](bool up) { second.add(up); });
    unplug_and_plug(board);
    ASSERT_TRUE(wait_until([&] { return second.changes().size() == 2; }, 10s));

    std::error_code ec = vela::errc::timeout;
    board.on_link(nullptr, ec);  // removed: the changes go to no one
    EXPECT_FALSE(ec);
    unplug_and_plug(board);
    LinkLog third;
    board.on_link([&](bool up) { third.add(up); });
    unplug_and_plug(board);
    ASSERT_TRUE(wait_until([&] { return third.changes().size() == 2; }, 10s));

    EXPECT_EQ(first.changes(), (std::vector<bool>{false, true}))
        << "the replaced callback still ran";
    EXPECT_EQ(second.changes(), (std::vector<bool>{false, true}))
        << "the removed callback still ran";
    EXPECT_EQ(board.take_callback_exception(), nullptr) << "an empty link callback was called";
    board.close();  // before the logs go out of scope
}

TEST_F(CppLinkCallbacks, LinkCallbackCannotReplaceItselfRemoveEventsOrClose) {
    board.on_event([](vela::Event) {});  // the link callback then runs on the event thread
    std::promise<std::vector<std::error_code>> codes;
    std::atomic<bool> reported{false};
    board.on_link([&](bool) {
        if (reported.exchange(true)) return;
        std::vector<std::error_code> seen(3);
        board.on_link(nullptr, seen[0]);
        board.on_event(nullptr, seen[1]);
        board.close(seen[2]);
        codes.set_value(seen);
    });
    sim->unplug();
    auto result = codes.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready)
        << "the link callback was not called";
    sim->plug();
    ASSERT_TRUE(wait_until([&] { return board.link_up(); }, 10s));
    expect_refused_from_callback(result.get());
    board.close();  // before the promise goes out of scope
}

TEST_F(CppLinkCallbacks, ThrowingLinkCallbackIsKeptAndChangesAndEventsKeepComing) {
    board.watch(3, 1);
    std::atomic<int> events{0};
    board.on_event([&](vela::Event) { ++events; });
    LinkLog log;
    board.on_link([&](bool up) {
        log.add(up);
        throw std::runtime_error(up ? "link came up" : "link went down");
    });
    std::exception_ptr thrown;
    const auto kept = [&] { return (thrown = board.take_callback_exception()) != nullptr; };

    sim->unplug();
    ASSERT_TRUE(wait_until(kept, 10s)) << "the exception was not kept";
    EXPECT_EQ(message_of(thrown), "link went down");
    sim->plug();
    ASSERT_TRUE(wait_until(kept, 10s))
        << "the throw stopped the changes, or the next one was not kept";
    EXPECT_EQ(message_of(thrown), "link came up");
    EXPECT_EQ(log.changes(), (std::vector<bool>{false, true}));

    const int before = events;
    EXPECT_TRUE(change_port3_until([&] { return events > before; }))
        << "events stopped after the throws";
    EXPECT_EQ(board.take_callback_exception(), nullptr);
    board.close();  // before the log goes out of scope
}

}  // namespace
