#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QHostAddress>
#include <QHash>
#include <QMap>
#include <QString>

#include "beacon.h"
#include "control-server.h"
#include "control-server-context.h"
#include "user-input-server.h"
#include "controller.h"
#include "input-mapper.h"
#include "log-throttle.h"
#include "logs-model.h"
#include "vestreamer.h"
#include "vmulti-client.h"

// One connected client: whether it holds control, and the stream settings it has sent
// (each unset until the client sends its key).
struct ClientState {
    bool hasControl = false;
    std::optional<int> audioPort;
    std::optional<int> videoPort;
    std::optional<bool> videoTs;
    std::optional<QString> overrideIp;
    std::optional<int> packetSize;
    std::optional<int> retryCount;
    std::optional<int> videoBitrate;
    std::optional<bool> allowSliceThreading;
    std::optional<int> screenResolution;
};

// The Controller's services and state. Fields are built in this order and destroyed in
// reverse; the Controller's destructor stops the user-input server, the control server and
// the stream before that.
struct Controller::impl_t {
    explicit impl_t(Services services)
        : streamer(std::move(services.streamer)),
          hidBackend(std::move(services.hidBackend)),
          userInputPort(services.userInputPort)
    {
    }

    LogsModel logsModel;
    Beacon beacon;
    ControlServer server;
    VeStreamer streamer;
    UserInputServer userInputServer;
    InputMapper inputMapper;
    // Guarded by inputLock: the user-input thread reads it for every packet.
    std::unique_ptr<VMultiClient> vmulti;
    QString beaconPcName;
    QMap<CSContextPtr, ClientState> contexts;
    bool acceptSettingsFromClient = true;

    // Where the vmulti client's devices come from (empty: the machine's own).
    std::function<std::shared_ptr<platform::hid::HidBackend>()> hidBackend;
    int userInputPort;

    // Keeps the user-input thread's packet (vmulti check to the end of applyReaction) apart
    // from the main thread's uses of the mapper, the vmulti client and the vmulti pointer
    // (new mappings, a new client, releases). Also guards inputHosts and lastInputFrom.
    std::mutex inputLock;
    // Senders whose controller datagrams are taken, the hosts that hold a control connection
    // (ControlServerContext::peerHostAddress, plain IPv4 like the datagram senders), each with
    // the stick directions its own packets last carried. Bounded by the control connections;
    // a host's directions go with its last one.
    QHash<QHostAddress, InputMapper::StickDirections> inputHosts;
    // The host whose packet the device's keys and buttons come from. Each reaction is made of
    // its sender's buttons and its sender's stick directions alone and replaces the device's
    // whole state, so only that host has anything down. Null after a release.
    QHostAddress lastInputFrom;

    // The warnings that every bad datagram would repeat; used by the user-input thread only.
    struct InputWarnings {
        LogThrottle stranger;
        LogThrottle wrongSize;
        LogThrottle invalid;
        LogThrottle noDevice;
        LogThrottle failed;
    } inputWarnings;
};
