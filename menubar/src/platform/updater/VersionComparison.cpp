#include "platform/updater/VersionComparison.h"

#include <QList>

namespace {

enum class PartKind { Number, Letters, Separator };

struct Part {
    PartKind kind;
    QString text;
};

PartKind kindOf(QChar c) {
    if (c.isDigit())
        return PartKind::Number;
    if (c.isLetter())
        return PartKind::Letters;
    return PartKind::Separator;
}

QList<Part> split(QString version) {
    if (const qsizetype dash = version.indexOf(u'-'); dash >= 0)
        version.truncate(dash);
    QList<Part> parts;
    for (const QChar c : version) {
        const PartKind kind = kindOf(c);
        // Each separator character is a part of its own; digits and letters gather into runs.
        if (!parts.isEmpty() && parts.last().kind == kind && kind != PartKind::Separator)
            parts.last().text.append(c);
        else
            parts.append({kind, QString(c)});
    }
    return parts;
}

// Whole numbers of any length, without overflow: fewer significant digits is smaller.
int compareNumbers(QString a, QString b) {
    auto strip = [](QString& s) {
        qsizetype i = 0;
        while (i + 1 < s.size() && s[i] == u'0')
            ++i;
        s.remove(0, i);
    };
    strip(a);
    strip(b);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Only letters mark a pre-release; a number or separator part beats them.
int rank(PartKind kind) {
    switch (kind) {
    case PartKind::Letters:
        return 0;
    case PartKind::Separator:
        return 1;
    case PartKind::Number:
        return 2;
    }
    return 0;
}

// What the rest of the longer version means, read past zeros and separators (the padding of the
// shorter one): letters make it a pre-release, any other number a later release.
int compareTail(const QList<Part>& parts, qsizetype from) {
    for (qsizetype i = from; i < parts.size(); ++i) {
        if (parts[i].kind == PartKind::Letters)
            return -1;
        if (parts[i].kind == PartKind::Number && compareNumbers(parts[i].text, QStringLiteral("0")) != 0)
            return 1;
    }
    return 0;
}

} // namespace

int UpdateVersion::compare(const QString& a, const QString& b) {
    const QList<Part> left = split(a);
    const QList<Part> right = split(b);
    const qsizetype common = std::min(left.size(), right.size());
    for (qsizetype i = 0; i < common; ++i) {
        const Part& l = left[i];
        const Part& r = right[i];
        if (l.kind != r.kind)
            return rank(l.kind) < rank(r.kind) ? -1 : 1;
        if (l.kind == PartKind::Number) {
            if (const int c = compareNumbers(l.text, r.text); c != 0)
                return c;
        } else if (l.kind == PartKind::Letters) {
            if (const int c = l.text.compare(r.text); c != 0)
                return c < 0 ? -1 : 1;
        }
    }
    if (left.size() > common)
        return compareTail(left, common);
    if (right.size() > common)
        return -compareTail(right, common);
    return 0;
}
