// The firmware feed document as the image server (or anything pretending to be it)
// sends it: any body must give either a list of images or an error text to show.
#include "fuzz_checks.h"

#include "utils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace fuzzcheck {

void check_feed(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), int(size));
    lumorizer::Feed feed;
    QString error;
    const bool ok = lumorizer::parseFeed(body, feed, error);

    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (!ok) {
        FUZZ_REQUIRE(!error.isEmpty(), "a refused feed without an error text");
        return;
    }
    FUZZ_REQUIRE(parseError.error == QJsonParseError::NoError, "invalid JSON accepted");
    FUZZ_REQUIRE(doc.isObject() && !doc.object().isEmpty(), "a feed that is not a non-empty object accepted");

    // The label is one of the members' names made readable, and the list is that
    // member's array, record for record. Several names can read the same ("A" and
    // "a"), so the list must match one of the members that carry the label.
    const auto matches = [&feed](const QJsonArray& records) {
        if (feed.images.size() != records.size())
            return false;
        for (int i = 0; i < records.size(); ++i) {
            const QJsonObject r = records.at(i).toObject();
            const lumorizer::FeedImage& img = feed.images.at(i);
            // Compared as text, not by a pattern: names may hold unpaired surrogates (the
            // JSON parser lets "\" plus a stray byte through), which a regular expression
            // refuses.
            const qint64 kib = qint64(r.value("filesize").toDouble()) / 1024;
            const QString expected = r.value("binary").toString() + " [" + QString::number(kib) + "kB]";
            if (img.text != expected || img.url != r.value("otaurl").toString())
                return false;
        }
        return true;
    };
    const QJsonObject top = doc.object();
    bool labelled = false, listed = false;
    for (auto it = top.begin(); it != top.end(); ++it) {
        if (lumorizer::versionLabel(it.key()) == feed.label && it.value().isArray()) {
            labelled = true;
            listed = listed || matches(it.value().toArray());
        }
    }
    FUZZ_REQUIRE(labelled, "the label names no member of the feed: " + feed.label.toStdString());
    FUZZ_REQUIRE(listed, "the entries are not \"{binary} [{filesize/1024}kB]\" with the URL of one labelled member");

    // Parsing is a pure function of the body.
    lumorizer::Feed again;
    QString error2;
    FUZZ_REQUIRE(lumorizer::parseFeed(body, again, error2) && again.label == feed.label
        && again.images.size() == feed.images.size());
}

} // namespace fuzzcheck
