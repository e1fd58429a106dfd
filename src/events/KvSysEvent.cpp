/*
 * Gives each kind of event its number and name and passes it to one of three virtual emission
 * operations. Device and console up and down events get there within the call. A mismatch or a
 * failed connection instead opens or refreshes a record in the error list, and checkTimers, which
 * the main loop has to keep calling, later emits or drops it.
 */
#include "events/KvSysEvent.h"

void KvSysEvent::logLocalBpaUpEvent(const std::string& port_name, unsigned int vport) {
    logLocalVportEvent(port_name, vport, LOCAL_BPA_UP_EVENT, LOCAL_BPA_UP_EVENT_NAME);
}

void KvSysEvent::logLocalBpaDownEvent(const std::string& port_name, unsigned int vport) {
    logLocalVportEvent(port_name, vport, LOCAL_BPA_DOWN_EVENT, LOCAL_BPA_DOWN_EVENT_NAME);
}

void KvSysEvent::logLocalCspUpEvent(const std::string& port_name, unsigned int vport) {
    logLocalVportEvent(port_name, vport, LOCAL_CSP_UP_EVENT, LOCAL_CSP_UP_EVENT_NAME);
}

void KvSysEvent::logLocalCspDownEvent(const std::string& port_name, unsigned int vport) {
    logLocalVportEvent(port_name, vport, LOCAL_CSP_DOWN_EVENT, LOCAL_CSP_DOWN_EVENT_NAME);
}

void KvSysEvent::logRemoteBpaUpEvent(const std::string& address, unsigned int vport) {
    logRemoteVportEvent(vport, address, REMOTE_BPA_UP_EVENT, REMOTE_BPA_UP_EVENT_NAME);
}

void KvSysEvent::logRemoteBpaDownEvent(const std::string& address, unsigned int vport) {
    logRemoteVportEvent(vport, address, REMOTE_BPA_DOWN_EVENT, REMOTE_BPA_DOWN_EVENT_NAME);
}

void KvSysEvent::logRemoteCspUpEvent(const std::string& address, unsigned int vport) {
    logRemoteVportEvent(vport, address, REMOTE_CSP_UP_EVENT, REMOTE_CSP_UP_EVENT_NAME);
}

void KvSysEvent::logRemoteCspDownEvent(const std::string& address, unsigned int vport) {
    logRemoteVportEvent(vport, address, REMOTE_CSP_DOWN_EVENT, REMOTE_CSP_DOWN_EVENT_NAME);
}

void KvSysEvent::logTolmUpEvent(const std::string& address) {
    logPeerTolmEvent(address, TOLM_UP_EVENT, TOLM_UP_EVENT_NAME);
}

void KvSysEvent::logTolmDownEvent(const std::string& address) {
    logPeerTolmEvent(address, TOLM_DOWN_EVENT, TOLM_DOWN_EVENT_NAME);
}

void KvSysEvent::logTolmMismatchEvent(const std::string& address) {
    escalate(address, TOLM_MISMATCH_EVENT, TOLM_MISMATCH_EVENT_NAME);
}

void KvSysEvent::logConnectFailEvent(const std::string& address) {
    escalate(address, CONNECT_FAIL_EVENT, CONNECT_FAIL_EVENT_NAME);
}

void KvSysEvent::escalate(const std::string& address, unsigned short event_type,
                          const std::string& event_name) {
    for (ErrorRecord& record : error_list) {
        if (record.isFor(address, event_type)) {
            // Returning here keeps the list to one record per address and event type, which lets
            // this loop stop at the first match.
            record.reportedAgain(ACTIVE_EVENT_WINDOW * TIMER_UNITS_PER_SECOND);
            return;
        }
    }
    // Nothing is emitted for a first report: the problem has to last to be worth an event.
    error_list.emplace_back(address, event_type, event_name,
                            LEVEL_ONE_TIMER * TIMER_UNITS_PER_SECOND,
                            ACTIVE_EVENT_WINDOW * TIMER_UNITS_PER_SECOND);
}

// A problem first reported at 0 s is examined at 300 s. If its last report came at 290 s, its
// window runs to 410 s, so it is emitted and examined again 3600 s later. If the last came at 100
// s, the window closed at 220 s and the record goes without an event.
void KvSysEvent::checkTimers(const timeval& now) {
    for (auto record = error_list.begin(); record != error_list.end();) {
        if (!record->expired.hasTimerExpired(now)) {
            ++record;
        } else if (record->inactive.hasTimerExpired(now)) {
            // Quiet for a whole window: forgotten, and the next report starts over.
            record = error_list.erase(record);
        } else {
            logPeerTolmEvent(record->ip_address, record->event_type, record->event_name);
            record->emitted(LEVEL_TWO_TIMER * TIMER_UNITS_PER_SECOND);
            ++record;
        }
    }
}

// No event service is attached to this daemon, so emission ends here.
void KvSysEvent::logLocalVportEvent(const std::string& port_name, unsigned int vport,
                                    unsigned short event_type, const std::string& event_name) {}

void KvSysEvent::logRemoteVportEvent(unsigned int vport, const std::string& address,
                                     unsigned short event_type, const std::string& event_name) {}

// Mismatches and failed connections arrive here too, from checkTimers, so an override has to tell
// four event types apart. Their strings belong to the record, which may be erased on a later pass.
void KvSysEvent::logPeerTolmEvent(const std::string& address, unsigned short event_type,
                                  const std::string& event_name) {}
