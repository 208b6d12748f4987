#include "alert/groups.h"

#include <gtest/gtest.h>

namespace quallis {
namespace {

AlertEntry page(const char* name, double t) { return {name, std::string(name) + " desc", t, nullptr}; }

TEST(Groups, LaterPageWithinTwentySecondsIsMerged) {
    const AlertEntry a = page("A", 100), b = page("B", 105);
    std::vector<AlertGroup> list{{a}, {b}};
    AlertGroup g{a};
    double s = 100;
    const auto merged = merge_scan(list, g, s, 107);
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, b);
    EXPECT_EQ(g, (AlertGroup{a, b}));
    EXPECT_EQ(list, (std::vector<AlertGroup>{{a, b}}));
    EXPECT_EQ(s, 107);
    // B's own alert, at its first recording chunk, sees its page taken in.
    EXPECT_TRUE(taken_by_another(list, AlertGroup{b}));
    EXPECT_FALSE(taken_by_another(list, g));
    EXPECT_FALSE(merge_scan(list, g, s, 108)) << "one merge per page";
}

struct Scenario {
    const char* name;
    std::vector<double> others;  // alert times of single-page groups after A's (A at 100)
    double now;
    std::vector<double> merged;  // alert times merged, scan after scan
};

class MergeScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(MergeScenarios, Merges) {
    const auto& c = GetParam();
    const AlertEntry a = page("A", 100);
    std::vector<AlertGroup> list{{a}};
    for (size_t i = 0; i < c.others.size(); ++i) list.push_back({page(("P" + std::to_string(i)).c_str(), c.others[i])});
    AlertGroup g{a};
    double s = 100;
    std::vector<double> merged;
    // Pages registered before each scan; each scan a little later.
    double now = c.now;
    for (int scan = 0; scan < 5; ++scan, now += 0.1)
        if (const auto e = merge_scan(list, g, s, now)) merged.push_back(e->alert_time);
    EXPECT_EQ(merged, c.merged);
    EXPECT_EQ(g.size(), 1 + merged.size());
}

INSTANTIATE_TEST_SUITE_P(
    Groups, MergeScenarios,
    ::testing::Values(Scenario{"five_seconds_later", {105}, 106, {105}},
                      Scenario{"twenty_seconds_later", {120}, 121, {}},
                      Scenario{"just_under_twenty", {119.9}, 121, {119.9}},
                      Scenario{"same_time_as_stack_start", {100}, 101, {}},
                      Scenario{"both_waiting_only_first_merged", {103, 106}, 109, {103}},
                      Scenario{"page_before_the_stack_start", {99.5}, 101, {}}),
    [](const auto& info) { return info.param.name; });

TEST(Groups, ChainMovesTheStackStart) {
    const AlertEntry a = page("A", 100), b = page("B", 112);
    std::vector<AlertGroup> list{{a}, {b}};
    AlertGroup g{a};
    double s = 100;
    ASSERT_TRUE(merge_scan(list, g, s, 112.5));
    const AlertEntry c = page("C", 127.5);  // 15 s after B was merged, 27.5 s after A
    list.push_back({c});
    ASSERT_TRUE(merge_scan(list, g, s, 128));
    EXPECT_EQ(g, (AlertGroup{a, b, c}));
    EXPECT_EQ(list, (std::vector<AlertGroup>{{a, b, c}}));
}

TEST(Groups, AbsorbedAlertThatMergedOthersKeepsItsGroup) {
    const AlertEntry a = page("A", 100), b = page("B", 105), c = page("C", 106);
    std::vector<AlertGroup> list{{a}, {b, c}};
    AlertGroup g{a};
    double s = 100;
    ASSERT_TRUE(merge_scan(list, g, s, 107));  // takes B: B's group holds more than B
    EXPECT_EQ(g, (AlertGroup{a, b}));
    EXPECT_EQ(list, (std::vector<AlertGroup>{{b, c}, {a, b}}));
}

TEST(Groups, LateAbsorbedAlertRecordsByItself) {
    // A merged B and has already finished and left the list when B records.
    std::vector<AlertGroup> list{};
    const AlertEntry b = page("B", 105);
    register_group(list, {b});
    EXPECT_FALSE(taken_by_another(list, AlertGroup{b}));
}

TEST(Groups, RemoveTakesTheFirstEqualGroupOnly) {
    const AlertEntry a = page("A", 100), b = page("B", 105);
    std::vector<AlertGroup> list{{a}, {a, b}, {a}};
    EXPECT_TRUE(remove_group(list, {a}));
    EXPECT_EQ(list, (std::vector<AlertGroup>{{a, b}, {a}}));
    EXPECT_FALSE(remove_group(list, {b}));
}

}  // namespace
}  // namespace quallis
