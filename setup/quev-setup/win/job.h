#pragma once
// A job object that ends every process in it when its last handle closes: for
// the children the installer waits for (shell/process.cpp) and the client that
// quev-pack check-client runs, so that neither they nor anything they started
// go on running once the caller is done with them, for whatever reason it ends.
#include <windows.h>

#include "win/handle.h"

namespace quev {

class KillOnCloseJob {
public:
    // No job when the system makes none, or refuses to end its processes on the
    // close: then every assign() is false.
    KillOnCloseJob();

    // False when the process could not be put into the job (no job, or a parent
    // job that allows no nesting).
    bool assign(HANDLE process);
    // Ends every process in the job now.
    void terminate();
    // True when no process is left in the job (false without a job, or when the
    // system does not say).
    bool empty() const;

private:
    UniqueHandle job_;
};

}  // namespace quev
