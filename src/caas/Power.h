#pragma once
// The system's power notices that the process's window receives (Windows' WM_POWERBROADCAST)
// and passes on to the voice SDK. Safe from any thread; nothing when the SDK is not started.

namespace caas {

// The PC woke up from sleep: the voice engine registers again at once and checks its calls.
void SystemResumed();

}  // namespace caas
