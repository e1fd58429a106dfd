#pragma once

#include <string>

// The daemon's end of a serial line that may carry a service processor. So far only the
// class-wide settings exist, which the configuration sets before any such client is made.
class CspClient {
public:
    static void setMsgTimeOut(unsigned int hundredths) { MSG_TIME_OUT = hundredths; }
    static void setPollTimeOut(unsigned int hundredths) { POLL_TIME_OUT = hundredths; }
    static void setConnTimeOut(unsigned int hundredths) { CONN_TIME_OUT = hundredths; }
    static void setTolmMtms(const std::string& mtms) { TOLM_MTMS = mtms; }

    static unsigned int MSG_TIME_OUT;
    static unsigned int POLL_TIME_OUT;
    static unsigned int CONN_TIME_OUT;
    static std::string TOLM_MTMS;
};
