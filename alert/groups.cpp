/*
 * Keeps the shared list of running alerts' groups. Each alert registers its group. merge_scan
 * grows a group by pulling in a nearby page and swaps out the stale copies. taken_by_another lets
 * a single-page alert see that another group took it in. remove_group drops a group when its alert
 * ends. Groups are found by value, so the caller's group and its copy in the list must stay equal.
 */
#include "alert/groups.h"

#include <algorithm>

namespace quallis {
namespace {

bool contains(const AlertGroup& g, const AlertEntry& e) { return std::find(g.begin(), g.end(), e) != g.end(); }

}  // namespace

void register_group(std::vector<AlertGroup>& list, const AlertGroup& group) { list.push_back(group); }

std::optional<AlertEntry> merge_scan(std::vector<AlertGroup>& list, AlertGroup& group, double& stack_start,
                                     double now) {
    const AlertEntry* found = nullptr;
    for (const auto& g : list) {
        for (const auto& e : g) {
            const double after = e.alert_time - stack_start;
            // Only entries timed strictly within 20 s after the stack start count: with
            // stack_start 100, times 100.5 and 119.9 qualify, but 100 and 120 do not.
            if (contains(group, e) || !(after > 0 && after < 20)) continue;
            // An entry already present in every group of the list is skipped.
            const bool some_group_lacks_it =
                std::any_of(list.begin(), list.end(), [&](const AlertGroup& other) { return !contains(other, e); });
            if (!some_group_lacks_it) continue;
            found = &e;
            break;
        }
        if (found) break;
    }
    if (!found) return std::nullopt;

    const AlertEntry entry = *found;  // `found` points into the list, which changes below
    const AlertGroup before = group;
    group.push_back(entry);
    list.push_back(group);
    // The enlarged copy is pushed before the old one is removed, and the old one is found by
    // comparing with `before`, since `group` no longer equals it.
    remove_group(list, before);
    // Each member's own single-entry group leaves the list, so those alerts see through
    // taken_by_another that this group took them in.
    for (const auto& x : group) {
        const auto single = std::find(list.begin(), list.end(), AlertGroup{x});
        if (single != list.end()) list.erase(single);
    }
    stack_start = now;
    return entry;
}

bool taken_by_another(const std::vector<AlertGroup>& list, const AlertGroup& group) {
    if (group.size() != 1) return false;
    return std::any_of(list.begin(), list.end(),
                       [&](const AlertGroup& g) { return g.size() > 1 && contains(g, group.front()); });
}

bool remove_group(std::vector<AlertGroup>& list, const AlertGroup& group) {
    const auto it = std::find(list.begin(), list.end(), group);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

}  // namespace quallis
