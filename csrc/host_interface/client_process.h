// The service log (tarvex.log in the run folder).
#ifndef TARVEX_HOST_INTERFACE_CLIENT_PROCESS_H
#define TARVEX_HOST_INTERFACE_CLIENT_PROCESS_H

#include <string>

#include "host_interface/varnis_types.h"

namespace Varnis {

class ClientProcess {
public:
    static ClientProcess& GetInstance(VarnisCommType type);

    // Appends one record: time, level, pid, thread id, `file`:`line` and the message.
    void Log(LogLv level, std::string message, std::string file, unsigned line);

private:
    ClientProcess() = default;
};

}  // namespace Varnis

#endif
