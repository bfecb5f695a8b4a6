// The reserve of descriptors kept from peers: a quarter of the limit stays for the node.
#include "tn/io/descriptor_reserve.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

TEST(descriptor_reserve, a_quarter_of_the_limit_stays_for_the_node) {
    struct case_t {
        std::uint64_t open, limit;
        bool allowed;
    };
    const std::vector<case_t> cases = {
        {0, 1024, true},     {766, 1024, true},
        {767, 1024, true},  // the 768th: the last one
        {768, 1024, false},  {1023, 1024, false},
        {2000, 1024, false}, {0, 3, true},
        {1, 3, true},        {2, 3, true},  // 3 / 4 keeps nothing
        {0, 0, false},       {1 << 20, RLIM_INFINITY, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tn::io::descriptor_reserve_allows(c.open, c.limit), c.allowed) << c.open << " of " << c.limit;
    }
}

// Under a lowered limit of the test process itself: peers get descriptors up to the reserve.
TEST(descriptor_reserve, the_check_counts_the_process_descriptors) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> opened;
    std::uint64_t granted = 0;
    try {
        for (;; ++granted) {
            tn::io::check_descriptor_reserve("test");
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            opened.push_back(fd);
        }
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code().value(), EMFILE);
        EXPECT_EQ(std::string(error.what()).rfind("test: Too many open files", 0), 0u);
    }
    for (const int fd : opened) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // 48 descriptors in all for the process; it had a few open before.
    EXPECT_GT(granted, 30u);
    EXPECT_LT(granted, 48u);
}

}  // namespace
