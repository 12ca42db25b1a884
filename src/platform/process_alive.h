#pragma once

namespace nexadel::platform {

// Whether a process with this id runs now (one of another user counts too). An id
// of 0 or less never names one.
bool ProcessRunning(int pid);

}  // namespace nexadel::platform
