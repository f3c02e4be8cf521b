/*
 * Checks Progress against a fake clock. It writes a line only once a redraw period has passed,
 * each line starts with a carriage return so it overwrites the last, and end() blanks that line.
 */
#include "release/progress.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/fake_clock.hpp"

namespace mk::release {
namespace {

TEST(Progress, RedrawsAtMostOncePerPeriodAndClearsItsLine) {
  std::ostringstream out;
  mk::test::FakeClock clock;
  Progress p(&out, clock, std::chrono::milliseconds(250));
  p.begin(4 << 20);
  p.addCut(1 << 20);
  EXPECT_EQ(out.str(), "");  // not due yet

  clock.advance(std::chrono::seconds(1));
  p.addCut(1 << 20);
  p.written() += 512 << 10;
  p.addCut(0);  // within the same period: no second line
  // The draw at one second shows 2 MiB cut and 0 KB written, giving 2.0 MB/s. The 512 KiB added
  // afterwards waits for the next period.
  EXPECT_EQ(out.str(), "\rcut 2.0 MB of 4.0 MB, 0 KB written, 2.0 MB/s");

  clock.advance(std::chrono::seconds(1));
  p.poll();
  // At two seconds, 2 MB over 2 s gives 1.0 MB/s.
  const std::string second = "\rcut 2.0 MB of 4.0 MB, 512 KB written, 1.0 MB/s";
  EXPECT_EQ(out.str().substr(out.str().size() - second.size()), second);

  out.str("");
  p.end();
  // end() writes a carriage return, one space for each character of the last line's text, and a
  // closing carriage return.
  std::string cleared(second.size() + 1, ' ');
  cleared.front() = cleared.back() = '\r';
  EXPECT_EQ(out.str(), cleared);
}

}  // namespace
}  // namespace mk::release
