/*
 * Wraps a Windows job object that ends its processes when its handle closes. The constructor
 * creates and sets it up, and assign, terminate and empty each do nothing or give false once it is
 * gone.
 */
#include "win/job.h"

namespace quev {

KillOnCloseJob::KillOnCloseJob() : job_(CreateJobObjectW(nullptr, nullptr)) {
    if (!job_) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // Without the kill-on-close limit the job could not do what it is for, so it is dropped and
    // every later assign() fails.
    if (!SetInformationJobObject(job_.unsafeGet(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        job_.reset();
}

bool KillOnCloseJob::assign(HANDLE process) { return job_ && AssignProcessToJobObject(job_.unsafeGet(), process); }

void KillOnCloseJob::terminate() {
    // Exit code 1 is given to each process ended this way.
    if (job_) TerminateJobObject(job_.unsafeGet(), 1);
}

bool KillOnCloseJob::empty() const {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    return job_ &&
           QueryInformationJobObject(job_.unsafeGet(), JobObjectBasicAccountingInformation, &info, sizeof info,
                                     nullptr) &&
           info.ActiveProcesses == 0;
}

}  // namespace quev
