#include "nginxcomm/Tasks.h"

#include "nginxcomm/NginxCommModule.h"

// Runs on the module thread as the thread ends.
int ns_nctask::ExitTask::Execute() {
    DuRezoviz::Singleton<CNginxCommModule>::Instance()->OnExit();
    return 0;
}
