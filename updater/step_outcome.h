#pragma once
// The outcomes of the download and unpack steps, as the numbers 0, 1 and 2 that the steps
// return and their callers pass on; callers compare against the names.
constexpr int kStepSucceeded = 0;
constexpr int kStepFailed = 1;
constexpr int kStepStopped = 2;  // by the user, or (a download) there is nothing to update
