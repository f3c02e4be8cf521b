#include "engine/progress.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_clock.hpp"
#include "support/fake_ui.hpp"
#include "support/readers.hpp"

namespace mk {
namespace {

using std::chrono::milliseconds;

struct Rig {
  test::FakeClock clock;
  test::FakeUI ui;
  Pauser pause;
  Progress p{&ui, &pause, 1000, clock};
};

TEST(Progress, ThrottlesReadsAndComputesSpeedAfterOneSecond) {
  Rig r;
  r.p.add(10);  // the first report is never throttled
  for (int i = 0; i < 10; ++i) {
    r.clock.advance(milliseconds(100));
    r.p.add(10);
  }
  // Reads 100 ms apart: reports at 0, 500 and 1000 ms.
  ASSERT_EQ(r.ui.reports.size(), 3u);
  EXPECT_EQ(r.ui.reports[1].got, 60);
  EXPECT_EQ(r.ui.reports[2].got, 110);
  EXPECT_EQ(r.ui.reports[2].speed, 0);  // exactly 1.0 s: no speed yet
  r.clock.advance(milliseconds(500));
  r.p.add(40);
  EXPECT_EQ(r.ui.reports.back().speed, 100);  // 150 bytes over 1.5 s
  EXPECT_EQ(r.ui.reports.back().total, 1000);

  // set and finish move the file count into the done count.
  r.p.set(300);
  EXPECT_EQ(r.ui.reports.back().got, 300);
  r.p.finish(300);
  r.p.takeBack(0);
  EXPECT_EQ(r.p.got(), 300);
  r.p.done();
  EXPECT_EQ(r.ui.reports.back().got, 300);
}

// Resumes from inside the report that hold() makes before it blocks.
struct ResumingUI : test::FakeUI {
  Pauser* pause = nullptr;
  void progress(std::int64_t got, std::int64_t total, std::int64_t speed) override {
    FakeUI::progress(got, total, speed);
    if (pause->paused()) pause->set(false);
  }
};

TEST(Progress, HoldReportsWaitsAndRestartsTheSpeedWindow) {
  test::FakeClock clock;
  ResumingUI ui;
  Pauser pause;
  ui.pause = &pause;
  Progress p(&ui, &pause, 1000, clock);
  p.hold();  // not paused: nothing
  EXPECT_TRUE(ui.reports.empty());
  p.add(500);
  clock.advance(milliseconds(3000));
  pause.set(true);
  p.hold();
  ASSERT_EQ(ui.reports.size(), 3u);
  EXPECT_EQ(ui.reports[1].got, 500);  // the report while paused: position, speed 0
  EXPECT_EQ(ui.reports[1].speed, 0);
  EXPECT_EQ(ui.reports[2].speed, 0);  // after the resume: a new window under a second old
  clock.advance(milliseconds(2000));
  p.add(200);
  EXPECT_EQ(ui.reports.back().speed, 100);  // only bytes after the resume count
}

TEST(Pauser, SwitchSemantics) {
  Pauser p;
  p.set(false);  // off while off: nothing
  EXPECT_FALSE(p.paused());
  p.set(true);
  p.set(true);  // the first pause's event stays the one waiters hold
  std::atomic<int> released{0};
  std::thread a([&] {
    p.wait();
    ++released;
  });
  std::thread b([&] {
    p.wait();
    ++released;
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(released.load(), 0);
  p.set(false);
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);

  // A null switch is never on.
  EXPECT_FALSE(paused(nullptr));
  waitWhilePaused(nullptr);
}

TEST(CountingReader, CountsAndStopsWhenPaused) {
  Rig r;
  test::StringReader src("0123456789", 4);
  CountingReader cr(src, r.p);
  std::uint8_t buf[16];
  Error err;
  EXPECT_EQ(cr.read(buf, err), 4u);
  EXPECT_EQ(r.p.got(), 4);
  r.pause.set(true);
  EXPECT_EQ(cr.read(buf, err), 0u);
  EXPECT_TRUE(is(err, kErrPaused));
  r.pause.set(false);
  err = {};
  // The paused read consumed nothing.
  EXPECT_EQ(cr.read(buf, err), 4u);
  EXPECT_EQ(buf[0], '4');

  test::StringReader failing("ab", SIZE_MAX, Error::make("reset by peer"));
  CountingReader cf(failing, r.p);
  EXPECT_EQ(cf.read(buf, err), 2u);
  EXPECT_EQ(cf.read(buf, err), 0u);
  EXPECT_EQ(err.text(), "reset by peer");
  EXPECT_EQ(r.p.got(), 10);

  Progress nullSwitch(&r.ui, nullptr, 1, r.clock);
  test::StringReader one("x");
  CountingReader cn(one, nullSwitch);
  err = {};
  EXPECT_EQ(cn.read(buf, err), 1u);
  nullSwitch.hold();  // returns at once
}

}  // namespace
}  // namespace mk
