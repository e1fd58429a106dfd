#pragma once

#include <sys/time.h>

#include <list>
#include <string>

#include "events/ErrorRecord.h"

// The daemon's one reporter of system events about devices, peer consoles and peer links.
// Device and console up/down events go straight to emission. Peer trouble (a configuration
// mismatch, a failed outbound connection) recurs every few seconds while it lasts, so it is
// escalated instead: emitted once LEVEL_ONE_TIMER after the first report if it is still
// occurring, then every LEVEL_TWO_TIMER while it goes on, and forgotten once quiet.
// Emission does nothing in this daemon: no event leaves it. The emission operations are
// virtual so that an event service can be attached by overriding them.
class KvSysEvent {
  public:
    static constexpr unsigned short LOCAL_BPA_UP_EVENT = 4130;
    static constexpr unsigned short LOCAL_BPA_DOWN_EVENT = 4131;
    static constexpr unsigned short LOCAL_CSP_UP_EVENT = 4132;
    static constexpr unsigned short LOCAL_CSP_DOWN_EVENT = 4133;
    static constexpr unsigned short REMOTE_BPA_UP_EVENT = 4134;
    static constexpr unsigned short REMOTE_BPA_DOWN_EVENT = 4135;
    static constexpr unsigned short REMOTE_CSP_UP_EVENT = 4136;
    static constexpr unsigned short REMOTE_CSP_DOWN_EVENT = 4137;
    static constexpr unsigned short TOLM_MISMATCH_EVENT = 4138;
    static constexpr unsigned short TOLM_UP_EVENT = 4139;
    static constexpr unsigned short TOLM_DOWN_EVENT = 4140;
    static constexpr unsigned short CONNECT_FAIL_EVENT = 4141;

    static inline const std::string LOCAL_BPA_UP_EVENT_NAME = "LocBpaUp";
    static inline const std::string LOCAL_BPA_DOWN_EVENT_NAME = "LocBpaDown";
    static inline const std::string LOCAL_CSP_UP_EVENT_NAME = "LocCspUp";
    static inline const std::string LOCAL_CSP_DOWN_EVENT_NAME = "LocCspDown";
    static inline const std::string REMOTE_BPA_UP_EVENT_NAME = "RemBpaUp";
    static inline const std::string REMOTE_BPA_DOWN_EVENT_NAME = "RemBpaDown";
    static inline const std::string REMOTE_CSP_UP_EVENT_NAME = "RemCspUp";
    static inline const std::string REMOTE_CSP_DOWN_EVENT_NAME = "RemCspDown";
    static inline const std::string TOLM_MISMATCH_EVENT_NAME = "TolmMismatch";
    static inline const std::string TOLM_UP_EVENT_NAME = "TolmUp";
    static inline const std::string TOLM_DOWN_EVENT_NAME = "TolmDown";
    static inline const std::string CONNECT_FAIL_EVENT_NAME = "ConnectFail";

    // The name under which these events would be described to an event service.
    static inline const std::string KV_PROPERTY_FILE = "kvsysevent";

    // Escalation timing in seconds.
    static constexpr int LEVEL_ONE_TIMER = 300;
    static constexpr int LEVEL_TWO_TIMER = 3600;
    static constexpr int ACTIVE_EVENT_WINDOW = 120;

    using ErrorState = ::ErrorState;
    using enum ::ErrorState;
    using ErrorRecord = ::ErrorRecord;
    // In creation order; at most one record per (address, event id).
    using ErrorList = std::list<ErrorRecord>;

    KvSysEvent() = default;
    virtual ~KvSysEvent() = default;
    KvSysEvent(const KvSysEvent&) = delete;
    KvSysEvent& operator=(const KvSysEvent&) = delete;

    void logLocalBpaUpEvent(const std::string& port_name, unsigned int vport);
    void logLocalBpaDownEvent(const std::string& port_name, unsigned int vport);
    void logLocalCspUpEvent(const std::string& port_name, unsigned int vport);
    void logLocalCspDownEvent(const std::string& port_name, unsigned int vport);

    // `address` is the peer console's dotted address.
    void logRemoteBpaUpEvent(const std::string& address, unsigned int vport);
    void logRemoteBpaDownEvent(const std::string& address, unsigned int vport);
    void logRemoteCspUpEvent(const std::string& address, unsigned int vport);
    void logRemoteCspDownEvent(const std::string& address, unsigned int vport);

    void logTolmUpEvent(const std::string& address);
    void logTolmDownEvent(const std::string& address);

    // Escalated: these only open or refresh the escalation record of the address.
    void logTolmMismatchEvent(const std::string& address);
    void logConnectFailEvent(const std::string& address);

    // Once per main-loop pass, after the clients' timers.
    void checkTimers(const timeval& now);

    const ErrorList& errorList() const { return error_list; }

    // Emission.
    virtual void logLocalVportEvent(const std::string& port_name, unsigned int vport,
                                    unsigned short event_type, const std::string& event_name);
    virtual void logRemoteVportEvent(unsigned int vport, const std::string& address,
                                     unsigned short event_type, const std::string& event_name);
    virtual void logPeerTolmEvent(const std::string& address, unsigned short event_type,
                                  const std::string& event_name);

  private:
    static constexpr int TIMER_UNITS_PER_SECOND = 100;

    void escalate(const std::string& address, unsigned short event_type,
                  const std::string& event_name);

    ErrorList error_list;
};
