#pragma once

#include "core/UndeliveredMessage.h"

// The daemon's failures travel as this small family: thrown by value, caught by reference,
// carrying no data but, for a failed delivery, the message handed back to its sender (see
// messages/Message.h). They deliberately do not derive from std::exception, so a catch of the
// family never swallows a library failure by accident. The members are kept in one header
// because each is a one-line tag of the root.

class KvException {
  public:
    virtual ~KvException() = default;
};

// The addressed client, vport or registration does not exist, or stopped existing meanwhile.
// Thrown by a delivery, it carries the message back.
class ClientNotFoundException : public KvException, public UndeliveredMessage {
  public:
    using UndeliveredMessage::UndeliveredMessage;
};
// A new client cannot be entered in the registry; fatal.
class ClientInsertException : public KvException {};
// A client cannot be deleted.
class ClientDeleteException : public KvException {};
// Input or output on a descriptor failed, or the connection or line is unusable. Thrown by a
// client's sendMessage, it carries the message back.
class IoException : public KvException, public UndeliveredMessage {
  public:
    using UndeliveredMessage::UndeliveredMessage;
};
// No whole message is available yet; the read would block. No read loop uses it any more: the
// framings return a null message instead, since the empty read is the common case and unwinding
// cost more than the rest of an exchange.
class EagainException : public KvException {};
// A device client has declared its device lost.
class ClientDownException : public KvException {};
// An LCED registration was refused.
class RegFailException : public KvException {};
// The registration exists already.
class RegDupException : public KvException {};
// The registration list is full.
class RegMaxExceededException : public KvException {};
