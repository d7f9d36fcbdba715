#include <climits>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map_point_marks.hpp"

namespace {

// Dense ids, negative ones and ones past the table are marked alike, once
// per pass, and a pass forgets the marks of the one before; the table grows
// under marks already set.
TEST(SlamMapPointMarks, MarksOncePerPassWhateverTheId) {
    slam::MapPointMarks marks;
    const std::vector<int> ids = {3, 0, 70000, 1, -1, INT_MIN, (1 << 22) - 1, 1 << 22, INT_MAX};
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        for (const int id : ids) {
            EXPECT_FALSE(marks.contains(id)) << id;
            EXPECT_TRUE(marks.insert(id)) << id;
            EXPECT_FALSE(marks.insert(id)) << id;
        }
        for (const int id : ids) EXPECT_TRUE(marks.contains(id)) << id;
        for (const int id : {2, 4, 69999, -2, (1 << 22) + 1}) EXPECT_FALSE(marks.contains(id)) << id;
        marks.clear();
    }
}

} // namespace
