// Simulator → relay runtime → reference server: rows written to a real Messages database
// arrive at the server as live events, and none is lost when the server goes away mid-burst.
#include "platform/dbconnection.h"
#include "platform/dbstatement.h"
#include "messagessimulator.h"
#include "simulatedhome.h"
#include "relay/relayruntimehost.h"
#include "runtimehostcontrol.h"
#include "chatdb/statemanager.h"
#include "relayserverharness.h"
#include "testsupport.h"

#include <QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cmath>
#include <functional>

using namespace velto;

namespace {
const QString relayKey = QStringLiteral("live-test-key");
} // namespace

// Each slot runs against a fresh server and runtime made in init, but the simulated home and its
// database are made once and outlive every slot. Rows from earlier slots therefore stay in the
// database, so each slot reads the server's last sequence number first and passes it to its waits,
// which keeps events from earlier slots from matching.
class TestLiveForwarding : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before any slot, and m_sim is set only here. Every later slot dereferences m_sim,
    // so they all depend on this check passing.
    void initTestCase()
    {
        QVERIFY2(m_home.isValid(), qPrintable(m_home.error()));
        // A pointer into the member m_home, so it stays valid as long as the test object does.
        m_sim = &m_home.simulator();
    }

    // The order matters: the server must be listening first, because startRuntime hands the
    // runtime the server's websocket URL. Waiting for an authenticated relay means each slot
    // begins with a live, logged-in connection.
    void init()
    {
        m_server = std::make_unique<RelayServerHarness>();
        QVERIFY2(m_server->start(serverArguments()),
                 qPrintable(m_server->errorString()));
        QVERIFY(startRuntime());
        QVERIFY(m_server->waitForAuthenticatedRelay());
    }

    // m_host can be null if init failed before startRuntime, hence the check. The host is stopped
    // and released before the server, the reverse of init's order.
    void cleanup()
    {
        if (m_host)
            QVERIFY(test::stopHost(*m_host));
        m_host.reset();
        m_server.reset();
    }

    // Sends a one-to-one text and then an image from the same sender, and picks out each one's
    // event by its own guid.
    void incomingTextAndImage()
    {
        // Passed to every wait below, so events the server recorded before this slot cannot
        // satisfy them.
        const qint64 since = m_server->lastSeq();
        // A one-to-one incoming text; the remaining fields of the simulator's message struct are
        // left empty.
        auto text = m_sim->addIncoming({QStringLiteral("+14155550177"), QStringLiteral("Hello from the test"), {}, {}, {}, {}, {}});
        QVERIFY(text.ok());
        // Matches on the message guid rather than the type, so unrelated events arriving meanwhile
        // are skipped. If nothing matches within 10 seconds the result converts to false.
        const auto got = m_server->waitForEvent(
            [&](const QJsonObject& e) {
                return e.value(QLatin1String("message")).toObject().value(QLatin1String("guid")).toString() == text->guid;
            },
            std::chrono::seconds(10), since);
        QVERIFY(got);
        const QJsonObject m = got->value(QLatin1String("message")).toObject();
        QCOMPARE(m.value(QLatin1String("type")).toString(), QStringLiteral("MESSAGE_RECEIVED"));
        QCOMPARE(m.value(QLatin1String("text")).toString(), QStringLiteral("Hello from the test"));
        QCOMPARE(m.value(QLatin1String("sender")).toString(), QStringLiteral("+14155550177"));
        // For a one-to-one message the event's recipient is expected to be the same handle as the
        // sender.
        QCOMPARE(m.value(QLatin1String("recipient")).toString(), QStringLiteral("+14155550177"));
        QCOMPARE(m.value(QLatin1String("service")).toString(), QStringLiteral("iMessage"));
        // The keys must be absent entirely, not present as false or as an empty array.
        QVERIFY(!m.contains(QLatin1String("isGroupChat")));
        QVERIFY(!m.contains(QLatin1String("attachments")));

        // An image: the stored file is the same bytes as the one on disk.
        const QString image = QDir(m_home.path()).filePath(QStringLiteral("photo.png"));
        // The eight header bytes plus 5000 bytes from the loop give 5008 in all, the figure
        // total_bytes is checked against. The loop bytes come from i * 7, so the content is not a
        // single repeated value.
        QByteArray bytes = QByteArrayLiteral("\x89PNG\r\n\x1a\n");
        for (int i = 0; i < 5000; ++i)
            bytes += char(i * 7);
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        // The file is closed, and so flushed, before the simulator writes a row pointing at it.
        f.close();
        // The text is empty and the image path goes in the fourth field.
        auto withImage = m_sim->addIncoming({QStringLiteral("+14155550177"), QString(), {}, image, {}, {}, {}});
        QVERIFY(withImage.ok());
        const auto imageEvent = m_server->waitForEvent(
            [&](const QJsonObject& e) {
                return e.value(QLatin1String("message")).toObject().value(QLatin1String("guid")).toString() == withImage->guid;
            },
            std::chrono::seconds(10), since);
        QVERIFY(imageEvent);
        const QJsonObject im = imageEvent->value(QLatin1String("message")).toObject();
        const QJsonArray attachments = im.value(QLatin1String("attachments")).toArray();
        QCOMPARE(attachments.size(), 1);
        const QJsonObject a = attachments.first().toObject();
        // missing must be false and total_bytes must equal the size written above.
        QCOMPARE(a.value(QLatin1String("missing")).toBool(), false);
        QCOMPARE(a.value(QLatin1String("total_bytes")).toInt(), int(bytes.size()));
        // The upload is a separate server event of type UPLOAD. Searching from since finds this
        // image's upload, because the text sent earlier in the slot had no attachment.
        const auto upload = m_server->waitForEventType(QStringLiteral("UPLOAD"), std::chrono::seconds(5), since);
        QVERIFY(upload);
        QFile stored(upload->value(QLatin1String("storedFile")).toString());
        QVERIFY(stored.open(QIODevice::ReadOnly));
        // The server's stored copy must match the written bytes exactly.
        QCOMPARE(stored.readAll(), bytes);
        // The attachment in the message event and the upload event must name the same storage
        // path.
        QCOMPARE(a.value(QLatin1String("storage_path")).toString(), upload->value(QLatin1String("storagePath")).toString());
    }

    // Sends an outgoing message into an existing group chat, a tapback from a member and a tapback
    // removal, then checks each event's type, group fields and reaction fields.
    void outgoingInGroupAndTapbacks()
    {
        // A chat with three members from the filled database.
        auto db = db::Connection::openReadOnly(m_sim->databasePath());
        QVERIFY(db.ok());
        // Picks one chat with style 43 and at least two joined handles. With LIMIT 1 and no ORDER
        // BY, which matching chat comes back is up to SQLite.
        auto q = db->prepare(QStringLiteral("SELECT c.guid FROM chat c JOIN chat_handle_join j ON j.chat_id = c.ROWID "
                                            "WHERE c.style = 43 GROUP BY c.ROWID HAVING COUNT(*) >= 2 LIMIT 1"));
        QVERIFY(q.ok());
        const auto stepped = q->step();
        // The step must succeed and return true, meaning a row exists; a database without such a
        // chat fails here.
        QVERIFY(stepped.ok() && stepped.value());
        const QString chatGuid = q->text(0);
        auto members = db->prepare(QStringLiteral("SELECT h.id FROM chat_handle_join j JOIN chat c ON c.ROWID = j.chat_id "
                                                  "JOIN handle h ON h.ROWID = j.handle_id WHERE c.guid = ? ORDER BY h.id"));
        QVERIFY(members.ok() && members->bindAll(chatGuid).ok());
        QStringList memberIds;
        // Steps until the statement reports no more rows; any failed step ends the test.
        while (true) {
            const auto row = members->step();
            QVERIFY(row.ok());
            if (!row.value())
                break;
            memberIds << members->text(0);
        }
        QVERIFY(memberIds.size() >= 2);

        const qint64 since = m_server->lastSeq();
        // No single recipient is given; the message is addressed to the chat by its guid.
        auto sent = m_sim->addOutgoing({{}, chatGuid, QStringLiteral("Dinner at 8?"), {}, {}});
        QVERIFY(sent.ok());
        // From a member: a sender new to the chat would join it before the watcher reads the rows.
        auto like = m_sim->addTapback({sent->guid, 2001, {}, memberIds.first()});
        QVERIFY(like.ok());
        // With no sender given, the assertions below expect this removal to arrive as from me with
        // an empty sender.
        auto unlike = m_sim->addTapback({sent->guid, 3001, {}, {}});
        QVERIFY(unlike.ok());

        // The inner lambda holds guid by reference. That works because waitForEvent returns before
        // eventFor does.
        auto eventFor = [&](const QString& guid) {
            return m_server->waitForEvent(
                [&](const QJsonObject& e) {
                    return e.value(QLatin1String("message")).toObject().value(QLatin1String("guid")).toString() == guid;
                },
                std::chrono::seconds(10), since);
        };
        const auto sentEvent = eventFor(sent->guid);
        QVERIFY(sentEvent);
        const QJsonObject s = sentEvent->value(QLatin1String("message")).toObject();
        QCOMPARE(s.value(QLatin1String("type")).toString(), QStringLiteral("MESSAGE_SENT"));
        // A sent message must carry no sender key at all.
        QVERIFY(!s.contains(QLatin1String("sender")));
        QCOMPARE(s.value(QLatin1String("isGroupChat")).toBool(), true);
        QCOMPARE(s.value(QLatin1String("chatGuid")).toString(), chatGuid);
        QStringList groupMembers;
        for (const auto& v : s.value(QLatin1String("groupMembers")).toArray())
            groupMembers << v.toString();
        // The comparison is order-sensitive, so the relay must list members in the same handle-id
        // order as the query.
        QCOMPARE(groupMembers, memberIds);
        QCOMPARE(s.value(QLatin1String("is_sent")).toBool(), true);
        // Only the type is checked: send_error must be a JSON number, whatever its value.
        QVERIFY(s.value(QLatin1String("send_error")).isDouble());

        const auto likeEvent = eventFor(like->guid);
        QVERIFY(likeEvent);
        const QJsonObject l = likeEvent->value(QLatin1String("message")).toObject();
        // The tapback code 2001 passed above is expected to come out as a like reaction with its
        // emoji.
        QCOMPARE(l.value(QLatin1String("type")).toString(), QStringLiteral("REACTION_EVENT"));
        QCOMPARE(l.value(QLatin1String("reactionType")).toString(), QStringLiteral("like"));
        QCOMPARE(l.value(QLatin1String("reactionEmoji")).toString(), QStringLiteral("👍"));
        QCOMPARE(l.value(QLatin1String("isAdd")).toBool(), true);
        QCOMPARE(l.value(QLatin1String("reactedToGUID")).toString(), sent->guid);
        QCOMPARE(l.value(QLatin1String("isGroupChat")).toBool(), true);

        const auto unlikeEvent = eventFor(unlike->guid);
        QVERIFY(unlikeEvent);
        const QJsonObject u = unlikeEvent->value(QLatin1String("message")).toObject();
        QCOMPARE(u.value(QLatin1String("isAdd")).toBool(), false);
        QCOMPARE(u.value(QLatin1String("isFromMe")).toBool(), true);
        // toString on a missing key also gives an empty string, so this passes whether sender is
        // absent or empty.
        QCOMPARE(u.value(QLatin1String("sender")).toString(), QString());
    }

    // A sticker put on a message is a tapback whose image is its attachment: it arrives as a
    // reaction carrying the uploaded image, and taking it off as a removal.
    void stickerTapbackArrivesAsReaction()
    {
        // Writes a target text, then a sticker tapback and its removal on it, all before waiting
        // for any event.
        const qint64 since = m_server->lastSeq();
        auto target = m_sim->addIncoming({QStringLiteral("+14155550179"), QStringLiteral("Stick something on this"), {}, {}, {}, {}, {}});
        QVERIFY(target.ok());
        const QString image = QDir(m_home.path()).filePath(QStringLiteral("sticker.png"));
        // The eight header bytes plus 3000 copies of 's' make 3008 bytes.
        const QByteArray bytes = QByteArrayLiteral("\x89PNG\r\n\x1a\n") + QByteArray(3000, 's');
        {
            QFile f(image);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        // The fifth field carries the sticker image. The assertions expect code 2007 to be
        // reported as a sticker reaction, and 3007 below as its removal.
        auto sticker = m_sim->addTapback({target->guid, 2007, {}, QStringLiteral("+14155550179"), image});
        // error() is called only on a failed result; a success passes an empty message.
        QVERIFY2(sticker.ok(), sticker.ok() ? "" : qPrintable(sticker.error().description()));
        auto removed = m_sim->addTapback({target->guid, 3007, {}, QStringLiteral("+14155550179")});
        QVERIFY(removed.ok());
        const auto eventFor = [&](const QString& guid) {
            return m_server->waitForEvent(
                [&](const QJsonObject& e) {
                    return e.value(QLatin1String("message")).toObject().value(QLatin1String("guid")).toString() == guid;
                },
                std::chrono::seconds(10), since);
        };

        const auto added = eventFor(sticker->guid);
        // On a timeout, every line the runtime logged is printed with the failure.
        QVERIFY2(added, qPrintable(m_logs.join(QLatin1Char('\n'))));
        const QJsonObject a = added->value(QLatin1String("message")).toObject();
        QCOMPARE(a.value(QLatin1String("type")).toString(), QStringLiteral("REACTION_EVENT"));
        QCOMPARE(a.value(QLatin1String("reactionType")).toString(), QStringLiteral("sticker"));
        QCOMPARE(a.value(QLatin1String("isAdd")).toBool(), true);
        QCOMPARE(a.value(QLatin1String("reactedToGUID")).toString(), target->guid);
        const QJsonArray attachments = a.value(QLatin1String("attachments")).toArray();
        QCOMPARE(attachments.size(), 1);
        const QJsonObject file = attachments.first().toObject();
        QCOMPARE(file.value(QLatin1String("missing")).toBool(), false);
        // The target text carries no file, so the first UPLOAD after since belongs to the sticker.
        const auto upload = m_server->waitForEventType(QStringLiteral("UPLOAD"), std::chrono::seconds(5), since);
        QVERIFY(upload);
        QCOMPARE(file.value(QLatin1String("storage_path")).toString(), upload->value(QLatin1String("storagePath")).toString());
        QFile stored(upload->value(QLatin1String("storedFile")).toString());
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), bytes);

        // The removal was written before any wait, so its event may already be recorded; the wait
        // then returns at once.
        const auto taken = eventFor(removed->guid);
        QVERIFY(taken);
        const QJsonObject r = taken->value(QLatin1String("message")).toObject();
        QCOMPARE(r.value(QLatin1String("type")).toString(), QStringLiteral("REACTION_EVENT"));
        QCOMPARE(r.value(QLatin1String("reactionType")).toString(), QStringLiteral("sticker"));
        QCOMPARE(r.value(QLatin1String("isAdd")).toBool(), false);
    }

    // Writes the same link row twice, then a plain marker text, and counts how many events carry
    // the link's text.
    void linkPreviewPairArrivesOnce()
    {
        const qint64 since = m_server->lastSeq();
        sim::IncomingMessage link{QStringLiteral("+14155550177"), QStringLiteral("https://example.com/a"), {}, {}, {}, {}, {}};
        // Both rows get the same balloon bundle id as well as the same text, forming the pair that
        // must produce a single event.
        link.balloonBundleId = QStringLiteral("com.apple.messages.URLBalloonProvider");
        auto first = m_sim->addIncoming(link);
        auto second = m_sim->addIncoming(link);
        auto marker = m_sim->addIncoming({QStringLiteral("+14155550177"), QStringLiteral("after the link"), {}, {}, {}, {}, {}});
        QVERIFY(first.ok() && second.ok() && marker.ok());
        // Only the marker is waited for; the count below assumes any link events were recorded
        // before the marker's.
        QVERIFY(m_server->waitForEvent(
            [&](const QJsonObject& e) {
                return e.value(QLatin1String("message")).toObject().value(QLatin1String("guid")).toString() == marker->guid;
            },
            std::chrono::seconds(10), since));
        int links = 0;
        // Each matching text adds 1, because the bool result converts to 0 or 1.
        for (const QJsonObject& e : m_server->events(since))
            links += e.value(QLatin1String("message")).toObject().value(QLatin1String("text")).toString()
                     == QLatin1String("https://example.com/a");
        // Exactly one: zero would mean the pair was dropped, two that both rows were forwarded.
        QCOMPARE(links, 1);
    }

    // Messages writes an incoming photo's row before the file has arrived: the row waits for
    // its file (and later rows behind it), and the event carries the uploaded file.
    void lateAttachmentFileIsUploaded()
    {
        // The image file exists on disk from the start; it is the row's file link that the
        // simulator completes later.
        const qint64 since = m_server->lastSeq();
        const QString image = QDir(m_home.path()).filePath(QStringLiteral("late.png"));
        QByteArray bytes = QByteArrayLiteral("\x89PNG\r\n\x1a\n") + QByteArray(4000, 'z');
        {
            QFile f(image);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        // Only the first four fields are given; the rest keep their defaults.
        sim::IncomingMessage incoming{QStringLiteral("+14155550178"), QString(), {}, image};
        // With fileLater the simulator writes the row without its file in place until
        // completeIncoming is called.
        incoming.fileLater = true;
        auto row = m_sim->addIncoming(incoming);
        QVERIFY(row.ok());
        auto after = m_sim->addIncoming({QStringLiteral("+14155550178"), QStringLiteral("sent after the photo")});
        QVERIFY(after.ok());
        // The timeout is in milliseconds so that the negative check can use a short 2-second wait.
        const auto eventFor = [&](const QString& guid, int timeout) {
            return m_server->waitForEvent(
                [&](const QJsonObject& e) {
                    return e.value(QLatin1String("message")).toObject().value(QLatin1String("guid")).toString() == guid;
                },
                std::chrono::milliseconds(timeout), since);
        };
        // Neither goes while the file is on its way.
        QVERIFY(!eventFor(after->guid, 2000));
        // Completes the photo's file, after which both the photo and the row held behind it may be
        // forwarded.
        QVERIFY(m_sim->completeIncoming(row.value()));

        const auto got = eventFor(row->guid, 10000);
        QVERIFY2(got, qPrintable(m_logs.join(QLatin1Char('\n'))));
        const QJsonArray attachments = got->value(QLatin1String("message")).toObject().value(QLatin1String("attachments")).toArray();
        QCOMPARE(attachments.size(), 1);
        const QJsonObject a = attachments.first().toObject();
        QCOMPARE(a.value(QLatin1String("missing")).toBool(), false);
        QVERIFY(a.contains(QLatin1String("storage_path")));
        const auto upload = m_server->waitForEventType(QStringLiteral("UPLOAD"), std::chrono::seconds(5), since);
        QVERIFY(upload);
        QFile stored(upload->value(QLatin1String("storedFile")).toString());
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), bytes);
        const auto second = eventFor(after->guid, 10000);
        QVERIFY(second);
        // The later row's seq must be above the photo's: it was held behind the photo, not sent
        // ahead of it.
        QVERIFY(second->value(QLatin1String("seq")).toInteger() > got->value(QLatin1String("seq")).toInteger());
    }

    // Edits, unsends and delivered/read receipts change rows already forwarded; each change
    // reaches the server once.
    void editsUnsendsAndReceipts()
    {
        // Forwards three rows first, then edits one, unsends another and marks the third delivered
        // and then read. Each change must reach the server with the right timestamp, exactly once.
        const qint64 since = m_server->lastSeq();
        const QString peer = QStringLiteral("+14155550179");
        auto incoming = m_sim->addIncoming({peer, QStringLiteral("see you at 7")});
        auto unsent = m_sim->addIncoming({peer, QStringLiteral("oops, wrong chat")});
        auto mine = m_sim->addOutgoing({peer, {}, QStringLiteral("on my way"), {}, {}});
        QVERIFY(incoming.ok() && unsent.ok() && mine.ok());
        // Matches type and guid together, because the same guid later shows up under several
        // types. The optional also predicate narrows the match further; an empty std::function
        // counts as no extra condition.
        const auto eventOf = [&](const QString& type, const QString& guid,
                                 const std::function<bool(const QJsonObject&)>& also = {}) {
            return m_server->waitForEvent(
                [&](const QJsonObject& e) {
                    const QJsonObject m = e.value(QLatin1String("message")).toObject();
                    return m.value(QLatin1String("type")).toString() == type
                           && m.value(QLatin1String("guid")).toString() == guid && (!also || also(m));
                },
                std::chrono::seconds(10), since);
        };
        // The originals must be forwarded first, so that every later change applies to a row the
        // server already has.
        QVERIFY(eventOf(QStringLiteral("MESSAGE_RECEIVED"), incoming->guid));
        QVERIFY(eventOf(QStringLiteral("MESSAGE_RECEIVED"), unsent->guid));
        QVERIFY(eventOf(QStringLiteral("MESSAGE_SENT"), mine->guid));
        // Converts a simulator date to a whole millisecond count: integer division by 1,000,000,
        // then adding the constant. For example, 2,500,000 gives 2, and then 978307200002.
        // Dropping the sub-millisecond part is why the comparisons allow a difference of 1.
        const auto unixMs = [](qint64 messagesTime) {
            const qint64 wholeMs = messagesTime / 1000000 + 978307200000LL;
            return double(wholeMs);
        };

        auto edit = m_sim->editMessage(incoming->guid, QStringLiteral("see you at 8 \U0001F600"));
        QVERIFY(edit.ok());
        const auto edited = eventOf(QStringLiteral("MESSAGE_EDITED"), incoming->guid);
        QVERIFY2(edited, qPrintable(m_logs.join(QLatin1Char('\n'))));
        const QJsonObject e = edited->value(QLatin1String("message")).toObject();
        QCOMPARE(e.value(QLatin1String("text")).toString(), QStringLiteral("see you at 8 \U0001F600"));
        QCOMPARE(e.value(QLatin1String("chatGuid")).toString(), incoming->chatGuid);
        QVERIFY(std::abs(e.value(QLatin1String("editedAt")).toDouble() - unixMs(edit->date)) <= 1);

        auto unsend = m_sim->unsendMessage(unsent->guid);
        QVERIFY(unsend.ok());
        const auto gone = eventOf(QStringLiteral("MESSAGE_UNSENT"), unsent->guid);
        QVERIFY(gone);
        const QJsonObject u = gone->value(QLatin1String("message")).toObject();
        QCOMPARE(u.value(QLatin1String("chatGuid")).toString(), unsent->chatGuid);
        QVERIFY(std::abs(u.value(QLatin1String("unsentAt")).toDouble() - unixMs(unsend->date)) <= 1);
        // An unsend event carries no text key.
        QVERIFY(!u.contains(QLatin1String("text")));

        auto delivered = m_sim->markDelivered(mine->guid);
        QVERIFY(delivered.ok());
        // The predicate picks the status event whose deliveredAt matches this receipt, passing
        // over any earlier status event for the same row.
        const auto deliveredEvent = eventOf(QStringLiteral("MESSAGE_STATUS"), mine->guid, [&](const QJsonObject& m) {
            return std::abs(m.value(QLatin1String("deliveredAt")).toDouble() - unixMs(delivered->date)) <= 1;
        });
        QVERIFY(deliveredEvent);
        const QJsonObject d = deliveredEvent->value(QLatin1String("message")).toObject();
        QCOMPARE(d.value(QLatin1String("delivered")).toBool(), true);
        QCOMPARE(d.value(QLatin1String("read")).toBool(), false);
        // isNull is true only for an explicit JSON null, so readAt must be present as null, not
        // absent.
        QVERIFY(d.value(QLatin1String("readAt")).isNull());

        auto read = m_sim->markRead(mine->guid);
        QVERIFY(read.ok());
        // Waits for the first status event of this row that reports read.
        const auto readEvent = eventOf(QStringLiteral("MESSAGE_STATUS"), mine->guid,
                                       [](const QJsonObject& m) { return m.value(QLatin1String("read")).toBool(); });
        QVERIFY(readEvent);
        const QJsonObject r = readEvent->value(QLatin1String("message")).toObject();
        QVERIFY(std::abs(r.value(QLatin1String("readAt")).toDouble() - unixMs(read->date)) <= 1);
        QCOMPARE(r.value(QLatin1String("delivered")).toBool(), true);

        // Each change once, however many reads of the database followed it.
        QVERIFY(m_sim->addIncoming({peer, QStringLiteral("more changes to the database")}).ok());
        QTest::qWait(600);
        QHash<QString, int> counts;
        // Status events that are not read are skipped, so the MESSAGE_STATUS count below counts
        // only read receipts.
        for (const QJsonObject& event : m_server->events(since)) {
            const QJsonObject m = event.value(QLatin1String("message")).toObject();
            const QString type = m.value(QLatin1String("type")).toString();
            if (type == QLatin1String("MESSAGE_STATUS") && !m.value(QLatin1String("read")).toBool())
                continue; // the row's first delivered state and the later receipt
            counts[type + QLatin1Char(' ') + m.value(QLatin1String("guid")).toString()] += 1;
        }
        QCOMPARE(counts.value(QStringLiteral("MESSAGE_EDITED ") + incoming->guid), 1);
        QCOMPARE(counts.value(QStringLiteral("MESSAGE_UNSENT ") + unsent->guid), 1);
        QCOMPARE(counts.value(QStringLiteral("MESSAGE_STATUS ") + mine->guid), 1);
        // The unsent row must never be reported as edited.
        QCOMPARE(counts.value(QStringLiteral("MESSAGE_EDITED ") + unsent->guid), 0);
    }

    // The server goes away after row 200 of a 500-row burst and comes back after row 350: every
    // row still reaches it once the relay is connected again (a row may arrive twice, never not).
    // A relay that has not forwarded anything yet loses its connection; a row written while it
    // is away arrives once it is back (the new watcher must not start again from the newest row).
    void rowWhileAwayBeforeFirstForward()
    {
        // Restarts the runtime with its state file deleted, stops the server, writes a row, then
        // brings the server back on the same port and waits for that row.
        QVERIFY(test::stopHost(*m_host));
        // Removing the file at the default state path makes the next runtime start without any
        // saved position.
        QFile::remove(StateManager().stateFilePath());
        QVERIFY(startRuntime());

        // The port is kept so that the server comes back at the same websocket URL the runtime was
        // given.
        const quint16 port = m_server->port();
        m_server->stop();
        auto row = m_sim->addIncoming({QStringLiteral("+14155550109"), QStringLiteral("while away"), {}, {}, {}, {}, {}});
        QVERIFY(row.ok());
        QTest::qWait(300);
        QVERIFY2(m_server->start(serverArguments(), port), qPrintable(m_server->errorString()));
        const auto arrived = m_server->waitForEvent(
            [&](const QJsonObject& e) {
                const QJsonObject m = e.value(QLatin1String("message")).toObject();
                return m.value(QLatin1String("type")).toString() == QLatin1String("MESSAGE_RECEIVED")
                       && m.value(QLatin1String("guid")).toString() == row->guid;
            },
            std::chrono::seconds(15));
        QVERIFY2(arrived, qPrintable(m_logs.join(QLatin1Char('\n'))));
    }

    // Writes 500 rows, stopping the server before row 200 and restarting it on the same port
    // before row 350. It then waits until the server's events file shows every row, and reports
    // how many arrived twice.
    void burstAcrossServerRestart()
    {
        const qint64 since = m_server->lastSeq();
        const quint16 port = m_server->port();
        // Senders rotate by i % 3: rows 0, 3, 6 … come from the first handle, rows 1, 4, 7 … from
        // the second.
        const QStringList senders{QStringLiteral("+14155550101"), QStringLiteral("+14155550102"),
                                  QStringLiteral("burst@example.com")};
        QStringList guids;
        QElapsedTimer written;
        written.start();
        // The stop comes before row 200 is written and the start before row 350, so rows 200 to
        // 349 (150 rows) are written while the server is down.
        for (int i = 0; i < 500; ++i) {
            if (i == 200)
                m_server->stop();
            if (i == 350)
                QVERIFY2(m_server->start(serverArguments(), port), qPrintable(m_server->errorString()));
            auto row = m_sim->addIncoming({senders.at(i % senders.size()), QStringLiteral("burst %1").arg(i), {}, {}, {}, {}, {}});
            QVERIFY(row.ok());
            guids << row->guid;
            // Every tenth row pauses for 5 ms; the other rows call qWait(0), which still processes
            // pending events.
            QTest::qWait(i % 10 == 0 ? 5 : 0);
        }

        qInfo("burst written in %lld ms", qlonglong(written.elapsed()));

        // The server keeps only its own run's events in memory; its events file has both runs.
        QHash<QString, int> seen;
        // Re-reads the whole events file on each poll, because the restarted server's in-memory
        // list lacks the first run. seen is cleared first so that counts are not doubled across
        // polls.
        auto allArrived = [&] {
            QFile file(QDir(m_server->workDir()).filePath(QStringLiteral("events.jsonl")));
            if (!file.open(QIODevice::ReadOnly))
                return false;
            seen.clear();
            while (!file.atEnd()) {
                const QJsonObject e = QJsonDocument::fromJson(file.readLine()).object();
                const QJsonObject m = e.value(QLatin1String("message")).toObject();
                // Only MESSAGE_RECEIVED lines with a seq above since are counted.
                if (e.value(QLatin1String("seq")).toInteger() > since
                    && m.value(QLatin1String("type")).toString() == QLatin1String("MESSAGE_RECEIVED"))
                    ++seen[m.value(QLatin1String("guid")).toString()];
            }
            // True once every written guid has been seen at least once; extra copies do not make
            // it fail.
            return std::all_of(guids.begin(), guids.end(), [&](const QString& g) { return seen.contains(g); });
        };
        // Polls allArrived until it is true or 60 seconds pass.
        QTRY_VERIFY_WITH_TIMEOUT(allArrived(), 60000);
        qInfo("burst delivered %lld ms after the first row", qlonglong(written.elapsed()));
        int duplicates = 0;
        // Every guid is seen at least once by this point, so each adds its extra copies: a guid
        // seen twice adds 1.
        for (const QString& g : guids)
            duplicates += seen.value(g) - 1;
        qInfo("burst: %lld rows, all arrived, %d sent twice", qlonglong(guids.size()), duplicates);
    }

    // Stops and starts of the runtime in one process, with the simulator writing throughout:
    // every start reads the database again and runs account detection with the sqlite3 shell.
    // Before each start the database file is copied here, as a probe or a backup would; that
    // open and close drops this process's locks on it, so nothing keeps the shell from taking
    // the database over. Each row still arrives, and no read fails.
    void restartsKeepTheDatabaseReadable()
    {
        // A copy of the database made before each start, the copy that drops this process's locks
        // on the file.
        const QString probe = QDir(m_home.path()).filePath(QStringLiteral("probe-chat.db"));
        // Four rounds: stop, write a row while stopped, copy the database, start, wait for account
        // detection, then write and expect one more row.
        for (int round = 0; round < 4; ++round) {
            QVERIFY(test::stopHost(*m_host));
            QVERIFY(m_sim->addIncoming({QStringLiteral("+14155550131"), QStringLiteral("while stopped %1").arg(round)}).ok());
            // QFile::copy does not overwrite an existing file, so the previous round's copy is
            // removed first.
            QFile::remove(probe);
            QVERIFY(QFile::copy(m_sim->databasePath(), probe));
            QVERIFY(startRuntime());
            // Account detection has run once the runtime reports what it found, or that it failed.
            const auto detectionEnded = [this] {
                return !m_logs.filter(QStringLiteral("detected account(s)")).isEmpty()
                    || !m_logs.filter(QStringLiteral("No accounts detected")).isEmpty()
                    || !m_logs.filter(QStringLiteral("Account detection failed")).isEmpty();
            };
            QTRY_VERIFY_WITH_TIMEOUT(detectionEnded(), 10000);
            auto row = m_sim->addIncoming({QStringLiteral("+14155550131"), QStringLiteral("after start %1").arg(round)});
            QVERIFY(row.ok());
            const auto arrived = m_server->waitForEvent(
                [&](const QJsonObject& e) {
                    return e.value(QLatin1String("message")).toObject().value(QLatin1String("guid")).toString() == row->guid;
                },
                std::chrono::seconds(10));
            QVERIFY2(arrived, qPrintable(m_logs.join(QLatin1Char('\n'))));
            // No log line of this round may report a disk I/O error.
            QVERIFY2(m_logs.filter(QStringLiteral("disk I/O error")).isEmpty(), qPrintable(m_logs.join(QLatin1Char('\n'))));
        }
        // After all rounds the database's -wal file must still exist beside it.
        QVERIFY(QFile::exists(m_sim->databasePath() + QStringLiteral("-wal")));
    }

private:
    // A runtime on the current server, once its message watcher has started.
    bool startRuntime()
    {
        // Replaces m_host; callers stop the previous host before calling this.
        m_host = std::make_unique<RelayRuntimeHost>();
        // Cleared so that the log searches done after a start see only this runtime's lines.
        m_logs.clear();
        // The host is also the connection's context object, so the connection ends when the host
        // is destroyed.
        QObject::connect(m_host.get(), &RelayEvents::logged, m_host.get(),
                         [this](LogLevel, const QString& text, const LogContext&) { m_logs << text; });
        if (!test::startQuickHost(*m_host, m_server->wsUrl(), QStringLiteral("LIVE-RELAY"), relayKey))
            return false;
        // The runtime counts as ready once it logs that its watcher started; qWaitFor returns
        // false after 10 seconds without that line.
        return QTest::qWaitFor([this] { return !m_logs.filter(QStringLiteral("Message watcher started from ROWID")).isEmpty(); },
                               10000);
    }

    static QStringList serverArguments()
    {
        // The key matches relayKey, which startRuntime also passes to the runtime; the ping
        // interval is set to 0.
        return {QStringLiteral("--api-key"), relayKey, QStringLiteral("--ping-interval-ms"), QStringLiteral("0")};
    }

    // Built once with the test object, so its database and files persist across all slots.
    test::SimulatedHome m_home{200};
    sim::MessagesSimulator* m_sim = nullptr;
    std::unique_ptr<RelayServerHarness> m_server;
    std::unique_ptr<RelayRuntimeHost> m_host;
    // The text of every line the current runtime logged, cleared at each startRuntime.
    QStringList m_logs;
};

QTEST_GUILESS_MAIN(TestLiveForwarding)
#include "tst_liveforwarding.moc"
