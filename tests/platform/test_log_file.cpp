/*
 * Checks that LogFile::open, given a size limit, empties an over-limit file only once even when
 * several threads open it at the same moment. Each round refills the file past the limit, releases
 * eight threads together through a latch, and has each write one line through the descriptor it
 * got. A second emptying after any write would erase that line, so every line must still be there.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/LogFile.h"
#include "tests/fixtures/TempDir.h"

using qb::LogFile;
using qb::test::readFile;
using qb::test::TempDir;
using qb::test::writeFile;

// Openers that all find the file over its limit at once empty it once: each
// one's line, written as soon as it has the file, is there afterwards.
TEST(LogFile, ManyOpenersStartALargeFileAfreshOnce) {
    TempDir dir("qblogfile");
    const std::string folder = dir.path() + "/log";
    const std::string path = folder + "/test.log";
    constexpr int kOpeners = 8;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Twenty rounds give the race many chances to show, and the 2000 bytes written are twice the
    // limit of 1000 passed to open.
    for (int round = 0; round < 20; ++round) {
        writeFile(path, std::string(2000, 'x'));
        std::latch start(kOpeners);
        std::vector<std::thread> openers;
        for (int i = 0; i < kOpeners; ++i) {
            openers.emplace_back([&, i] {
                start.arrive_and_wait();
                LogFile log = LogFile::open(folder, "test.log", 1000);
                const std::string line = "opener " + std::to_string(i) + "\n";
                ASSERT_TRUE(log.fd());
                ASSERT_EQ(::write(log.fd().get(), line.data(), line.size()), ssize_t(line.size()));
            });
        }
        for (auto& t : openers)
            t.join();
        const std::string text = readFile(path);
        EXPECT_EQ(text.find('x'), std::string::npos) << "round " << round;
        for (int i = 0; i < kOpeners; ++i)
            EXPECT_NE(text.find("opener " + std::to_string(i) + "\n"), std::string::npos)
                << "round " << round << ": " << text;
    }
}
