#pragma once
#include <optional>
#include <vector>

#include "alert/alert_entry.h"

namespace quallis {

// The active-alert list: a copy of every running alert's group. These work on
// the list itself; callers hold the program's lock around each of them.

void register_group(std::vector<AlertGroup>& list, const AlertGroup& group);

// Merges the first entry of the list (in list order) that `group` lacks, that
// some group of the list lacks, and whose alert time lies after `stack_start`
// by more than 0 and less than 20 s. The enlarged group replaces the old copy
// and the entry's own single-entry group at the end of the list, and
// `stack_start` becomes `now`. Returns the merged entry.
std::optional<AlertEntry> merge_scan(std::vector<AlertGroup>& list, AlertGroup& group, double& stack_start,
                                     double now);

// True when `group` is still a single page that another group has taken in:
// that alert records and sends it, so this one stops.
bool taken_by_another(const std::vector<AlertGroup>& list, const AlertGroup& group);

// Removes the first group equal to `group`; false when there is none.
bool remove_group(std::vector<AlertGroup>& list, const AlertGroup& group);

}  // namespace quallis
