#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include "audio-provider-null.h"
#include "control-test-client.h"
#include "controller-impl.h"
#include "controller.h"
#include "platform/hid-recording.h"
#include "test-support.h"
#include "vestreamer-fakes.h"

// A Controller on stand-in services: the fake encoder and streamer, a screen that the test
// can change, no sound server, and a recording vmulti device. Its fixed ports (2000-2002)
// need the private network namespace of the test runner.
// Threads: everything on the test's main thread, besides the Controller's user-input thread.
namespace testsupport {

struct ControllerParts {
    std::shared_ptr<FakeStreamer::Log> streamerLog = std::make_shared<FakeStreamer::Log>();
    std::shared_ptr<FakeVideoProvider> video; // the screen of the latest video build
    // The vmulti device's control collection ("control") and its input collection.
    std::shared_ptr<platform::hid::RecordingHidBackend> hid = [] {
        platform::hid::FakeInterface control, input;
        control.path = "control";
        input.path = "input";
        input.caps.usage = 2;
        return std::make_shared<platform::hid::RecordingHidBackend>(
            std::vector<platform::hid::FakeInterface>{control, input});
    }();
    bool noHid = false;

    Controller::Services services()
    {
        using namespace std::chrono_literals;
        Controller::Services s;
        s.streamer.audio = [] { return std::shared_ptr<AudioProviderInterface>(std::make_shared<AudioProviderNull>()); };
        s.streamer.video = [this] {
            auto provider = std::make_shared<FakeVideoProvider>();
            video = provider;
            return VeStreamer::VideoSource{provider, [provider] { return provider->lost.load(); }};
        };
        s.streamer.encoder = [] { return std::make_unique<VeStreamer::EncoderOf<FakeEncoder>>(); };
        s.streamer.streamer = [log = streamerLog](bool tcp, VeStreamer::AllowRule) {
            return tcp ? std::make_unique<FakeStreamer>(log, 1024, 1, true)
                       : std::make_unique<FakeStreamer>(log, 2048, 10, false);
        };
        s.streamer.videoRetryDelay = 1ms;
        s.hidBackend = [this]() -> std::shared_ptr<platform::hid::HidBackend> {
            if (noHid)
                return std::make_shared<platform::hid::RecordingHidBackend>(
                    std::vector<platform::hid::FakeInterface>{});
            return hid;
        };
        return s;
    }
};

// Control connections to a Controller, each from its own loopback address, whose answers
// are read as the bytes that went over the wire.
class ControllerClients {
public:
    struct Client {
        QString name;
        std::unique_ptr<ControlTestClient> tcp;
        CSContextPtr ctx;
        int consumed = 0; // bytes of `received` already handed out by next()
    };
    // One document written to a client, in the order of writing over all clients.
    struct Written {
        QString client;
        std::string bytes;
    };

    // Serves the controller's control connections on a free port.
    explicit ControllerClients(Controller& controller) : c(controller)
    {
        QObject::connect(&c.impl().server, &ControlServer::handle_connected, &guard, [this](CSContextPtr ctx) {
            pending = ctx;
            QObject::connect(ctx->protocol(), &ControlServerProtocol::response, &guard,
                             [this, id = ctx->id()](const QByteArray& bytes) {
                                 wire.push_back({nameOf(id), bytes.toStdString()});
                             });
        });
        c.setServerPort(0);
        c.setServerEnabled(true);
    }

    // `name` is the client's last address byte, so "2" speaks from 127.0.0.2.
    Client& connect(const QString& name)
    {
        auto client = std::make_unique<Client>();
        client->name = name;
        pending.reset();
        client->tcp = std::make_unique<ControlTestClient>(c.impl().server.listeningPort(),
                                                          QHostAddress(QHostAddress::LocalHost),
                                                          QHostAddress(QStringLiteral("127.0.0.") + name));
        EXPECT_TRUE(pumpUntil([&] { return pending != nullptr; }));
        client->ctx = pending;
        clients.push_back(std::move(client));
        return *clients.back();
    }

    // Closes the client's connection and waits until the controller has let it go.
    void disconnect(Client& client)
    {
        client.tcp.reset();
        EXPECT_TRUE(pumpUntil([&] { return !c.impl().contexts.contains(client.ctx); }));
    }

    bool holdsControl(const Client& client) const { return c.impl().contexts.value(client.ctx).hasControl; }

    // The next document the client received, byte for byte as sent (as text, for readable
    // failures); empty when none came.
    std::string next(Client& client)
    {
        QByteArray doc;
        pumpUntil([&] { return !(doc = documentAt(client)).isEmpty(); });
        client.consumed += int(doc.size());
        return doc.toStdString();
    }

    // Sends one request and returns the next document that the client receives.
    std::string ask(Client& client, const QJsonObject& request)
    {
        client.tcp->send(QJsonDocument(request).toJson(QJsonDocument::Compact));
        return next(client);
    }

    // No further document reaches the client within a short while.
    bool quiet(Client& client)
    {
        pumpFor(std::chrono::milliseconds(100));
        return client.tcp->received.size() == client.consumed;
    }

    Controller& c;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<Written> wire;

private:
    // The document that starts at the client's read position, once it has arrived whole.
    static QByteArray documentAt(const Client& client)
    {
        const QByteArray rest = client.tcp->received.mid(client.consumed);
        int offset = 0;
        for (const auto& answer : client.tcp->answers()) {
            const QByteArray bytes = QJsonDocument(answer).toJson(QJsonDocument::Indented);
            // Bytes that differ from the canonical form are handed out whole, to show in
            // the comparison.
            if (offset == client.consumed)
                return rest.startsWith(bytes) ? bytes : rest;
            offset += int(bytes.size());
        }
        return QByteArray();
    }

    QString nameOf(int id) const
    {
        for (const auto& client : clients) {
            if (client->ctx && client->ctx->id() == id)
                return client->name;
        }
        return QString::number(-id);
    }

    QObject guard;
    CSContextPtr pending;
};

// A Controller on ControllerParts with its control connections served, made afresh for each
// test and gone before the parts.
class ControllerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp();
        controller = std::make_unique<Controller>(parts.services());
        net = std::make_unique<ControllerClients>(*controller);
    }

    void TearDown() override
    {
        net.reset();
        controller.reset();
    }

    Controller& c() { return *controller; }

    ControllerParts parts;
    std::unique_ptr<Controller> controller;
    std::unique_ptr<ControllerClients> net;
};

} // namespace testsupport
