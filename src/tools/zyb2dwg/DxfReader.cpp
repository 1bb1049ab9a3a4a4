#include "DxfReader.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTextCodec>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <iconv.h>

namespace {

// A DXF line longer than this is not a drawing; refusing it bounds memory.
constexpr qint64 kMaxLine = 1 << 20;

bool toNumber(const QByteArray &raw, double &v)
{
    bool ok = false;
    v = raw.trimmed().toDouble(&ok);
    return ok;
}

enum class NumberKind
{
    None,
    Real,
    Integer
};

// The group codes whose values are numbers, by the ranges of the format.
NumberKind numberKind(int code)
{
    auto in = [code](int lo, int hi) { return code >= lo && code <= hi; };
    if (in(10, 59) || in(110, 149) || in(210, 239) || in(460, 469) || in(1010, 1059))
        return NumberKind::Real;
    if (in(60, 79) || in(90, 99) || in(170, 179) || in(270, 289) || in(370, 389) || in(400, 409) ||
        in(420, 429) || in(440, 449) || in(1060, 1071))
        return NumberKind::Integer;
    return NumberKind::None;
}

// Why a number of the given code cannot be used, or an empty string. A value
// that is no number at all keeps its old meaning (the default of its use);
// one beyond the range of a double, "nan" or "inf", or an integer beyond an
// int would be made up, not read.
QString numberFault(int code, const QByteArray &raw)
{
    const NumberKind kind = numberKind(code);
    if (kind == NumberKind::None)
        return QString();
    const QByteArray text = raw.trimmed();
    if (text.isEmpty())
        return QString();
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text.constData(), &end);
    if (end == text.constData())
        return QString();
    if (!std::isfinite(v) || (errno == ERANGE && std::abs(v) > 1.0))
        return QStringLiteral("number \"%1\" of group %2 is out of range")
            .arg(QString::fromLatin1(text.left(40)))
            .arg(code);
    if (kind == NumberKind::Integer && (v < double(INT_MIN) || v > double(INT_MAX)))
        return QStringLiteral("integer \"%1\" of group %2 is out of range")
            .arg(QString::fromLatin1(text.left(40)))
            .arg(code);
    return QString();
}

class GroupSource
{
public:
    explicit GroupSource(QFile &file) : file(file) {}

    // The next pair; false at the end of the file or on damage (error set).
    bool next(int &code, QByteArray &value)
    {
        QByteArray c;
        if (!line(c))
            return false;
        bool ok = false;
        code = c.trimmed().toInt(&ok);
        if (!ok) {
            error = QStringLiteral("group code expected at line %1").arg(lineNo);
            return false;
        }
        if (!line(value)) {
            if (error.isEmpty())
                error = QStringLiteral("value missing after group code at line %1").arg(lineNo);
            return false;
        }
        const QString fault = numberFault(code, value);
        if (!fault.isEmpty()) {
            error = QStringLiteral("%1 at line %2").arg(fault).arg(lineNo);
            return false;
        }
        return true;
    }
    bool atEnd() const { return file.atEnd(); }

    QString error;

private:
    bool line(QByteArray &out)
    {
        if (file.atEnd())
            return false;
        // One buffer for every line: taking the longest line's room afresh
        // for each made reading a large drawing take minutes.
        if (buffer.empty())
            buffer.resize(size_t(kMaxLine) + 1);
        const qint64 n = file.readLine(buffer.data(), kMaxLine + 1);
        ++lineNo;
        if (n < 0) {
            error = QStringLiteral("cannot read line %1").arg(lineNo);
            return false;
        }
        if (n >= kMaxLine && buffer[size_t(n) - 1] != '\n') {
            error = QStringLiteral("line %1 is too long").arg(lineNo);
            return false;
        }
        out = QByteArray(buffer.data(), int(n));
        while (out.endsWith('\n') || out.endsWith('\r'))
            out.chop(1);
        return true;
    }

    QFile &file;
    std::vector<char> buffer;
    qint64 lineNo = 0;
};

// The name a code page goes by among the codecs, from its name in a drawing
// header; empty for a name the format does not give. Names are compared
// without case, blanks, dashes or underscores, so "ISO8859-5", "iso_8859_5"
// and "MAC-ROMAN" are found as the writers spell them.
QByteArray codecName(const QByteArray &dxfName)
{
    QByteArray key = dxfName.trimmed().toUpper();
    key.replace('-', "").replace('_', "").replace(' ', "");
    struct Named
    {
        const char *dxf;
        const char *codec;
    };
    // ASCII drawings are read as Latin-1: its first half is ASCII, and a
    // byte beyond is kept rather than lost.
    static const Named kNamed[] = {
        {"ASCII", "ISO-8859-1"},    {"USASCII", "ISO-8859-1"}, {"MACINTOSH", "macintosh"},
        {"MACROMAN", "macintosh"},  {"BIG5", "windows-950"},   {"GB2312", "GBK"},
        {"KSC5601", "windows-949"}, {"JOHAB", "JOHAB"},        {"UTF8", "UTF-8"},
    };
    for (const Named &n : kNamed)
        if (key == n.dxf)
            return n.codec;
    // The numbered pages: "ANSI_1251", "DOS866" (also spelled "CP866").
    int number = -1;
    for (const char *prefix : {"ANSI", "DOS", "CP"})
        if (key.startsWith(prefix)) {
            bool ok = false;
            number = key.mid(int(std::strlen(prefix))).toInt(&ok);
            if (!ok)
                number = -1;
            break;
        }
    switch (number) {
    case 437:
    case 850:
    case 852:
    case 855:
    case 857:
    case 860:
    case 861:
    case 863:
    case 864:
    case 865:
    case 866:
    case 869:
        return "IBM" + QByteArray::number(number);
    case 874:
        return "windows-874";
    case 932:
        return "windows-31j";
    case 936:
        return "GBK";
    case 949:
        return "windows-949";
    case 950:
        return "windows-950";
    case 1361:
        return "JOHAB";
    default:
        break;
    }
    if (number >= 1250 && number <= 1258)
        return "windows-" + QByteArray::number(number);
    if (key.startsWith("ISO8859")) {
        bool ok = false;
        const int part = key.mid(7).toInt(&ok);
        // ISO 8859-12 was never published.
        if (ok && part >= 1 && part <= 16 && part != 12)
            return "ISO-8859-" + QByteArray::number(part);
    }
    return QByteArray();
}

// Text in a code page the codecs lack, through the C library; a byte that
// starts no character of it becomes U+FFFD and reading goes on after it.
QString decodeWithIconv(const QByteArray &name, const QByteArray &raw)
{
    iconv_t cd = iconv_open("UTF-8", name.constData());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return QString::fromLatin1(raw);
    // Four bytes of UTF-8 at most for each byte in.
    QByteArray out(raw.size() * 4 + 4, '\0');
    char *in = const_cast<char *>(raw.constData());
    size_t inLeft = size_t(raw.size());
    char *to = out.data();
    size_t toLeft = size_t(out.size());
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &to, &toLeft) != size_t(-1))
            break;
        if (errno == E2BIG || toLeft < 3)
            break;
        // EILSEQ or a character cut off at the end.
        ++in;
        --inLeft;
        std::memcpy(to, "\xEF\xBF\xBD", 3);
        to += 3;
        toLeft -= 3;
    }
    iconv_close(cd);
    out.truncate(int(to - out.data()));
    return QString::fromUtf8(out);
}

} // namespace

bool DxfTextDecoder::setCodePage(const QByteArray &name)
{
    codec = nullptr;
    iconvName.clear();
    const QByteArray known = codecName(name);
    if (known.isEmpty())
        return false;
    codec = QTextCodec::codecForName(known);
    if (codec)
        return true;
    iconv_t cd = iconv_open("UTF-8", known.constData());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(cd);
    iconvName = known;
    return true;
}

void DxfTextDecoder::setUtf8()
{
    iconvName.clear();
    codec = QTextCodec::codecForName("UTF-8");
}

QString DxfTextDecoder::decode(const QByteArray &raw) const
{
    if (codec)
        return codec->toUnicode(raw);
    if (!iconvName.isEmpty())
        return decodeWithIconv(iconvName, raw);
    return QString::fromLatin1(raw);
}

namespace {

// Arena blocks: a few hundred thousand entities' groups each; a larger
// entity gets a block of its own.
constexpr size_t kArenaBlock = size_t(1) << 22;

void putDigits(std::string &out, quint32 v)
{
    while (v >= 0x80) {
        out += char(0x80 | (v & 0x7F));
        v >>= 7;
    }
    out += char(v);
}

quint32 takeDigits(const char *&at)
{
    quint32 v = 0;
    for (int shift = 0;; shift += 7) {
        const uchar b = uchar(*at++);
        v |= quint32(b & 0x7F) << shift;
        if (!(b & 0x80))
            return v;
    }
}

// A group's code and length at at, which is moved past them.
void takeHead(const char *&at, int &code, int &length)
{
    const quint32 z = takeDigits(at);
    code = int(z >> 1) ^ -int(z & 1);
    length = int(takeDigits(at));
}

} // namespace

const char *DxfArena::store(const std::string &bytes)
{
    if (bytes.empty())
        return nullptr;
    char *at = nullptr;
    if (bytes.size() > kArenaBlock / 4) {
        // A block of its own: the room of the shared one stays for others.
        blocks.push_back(std::make_unique<char[]>(bytes.size()));
        at = blocks.back().get();
    } else {
        if (bytes.size() > room) {
            blocks.push_back(std::make_unique<char[]>(kArenaBlock));
            next = blocks.back().get();
            room = kArenaBlock;
        }
        at = next;
        next += bytes.size();
        room -= bytes.size();
    }
    std::memcpy(at, bytes.data(), bytes.size());
    return at;
}

void DxfGroups::encode(std::string &bytes, int code, const QByteArray &value)
{
    putDigits(bytes, (quint32(code) << 1) ^ quint32(code >> 31));
    putDigits(bytes, quint32(value.size()));
    bytes.append(value.constData(), size_t(value.size()));
}

DxfGroups DxfGroups::kept(DxfArena &arena, const std::string &bytes)
{
    DxfGroups g;
    g.data = arena.store(bytes);
    g.size = bytes.size();
    return g;
}

template <class Fn> void DxfGroups::scan(Fn fn) const
{
    const char *at = data, *end = data + size;
    while (at < end) {
        int code = 0, length = 0;
        takeHead(at, code, length);
        if (fn(code, at, length))
            return;
        at += length;
    }
}

bool DxfGroups::find(int code, int index, QByteArray &value) const
{
    bool found = false;
    scan([&](int c, const char *bytes, int length) {
        if (c != code || index-- > 0)
            return false;
        value = QByteArray(bytes, length);
        found = true;
        return true;
    });
    return found;
}

int DxfGroups::count(int code) const
{
    int n = 0;
    scan([&](int c, const char *, int) {
        n += c == code;
        return false;
    });
    return n;
}

DxfGroup DxfGroups::const_iterator::operator*() const
{
    const char *p = at;
    int code = 0, length = 0;
    takeHead(p, code, length);
    return DxfGroup{code, QByteArray(p, length)};
}

DxfGroups::const_iterator &DxfGroups::const_iterator::operator++()
{
    int code = 0, length = 0;
    takeHead(at, code, length);
    at += length;
    return *this;
}

double DxfEntity::number(int code, double def, int index) const
{
    double v = def;
    const QByteArray raw = value(code, index);
    if (raw.isNull() || !toNumber(raw, v))
        return def;
    return v;
}

QByteArray DxfEntity::value(int code, int index) const
{
    QByteArray v;
    groups.find(code, index, v);
    return v;
}

int DxfEntity::count(int code) const
{
    return groups.count(code);
}

QString DxfDrawing::text(const QByteArray &raw) const
{
    const QString s = decoder.decode(raw);
    static const QRegularExpression escape(QStringLiteral("\\\\U\\+([0-9A-Fa-f]{4})"));
    QString out;
    int last = 0;
    auto it = escape.globalMatch(s);
    while (it.hasNext()) {
        const auto m = it.next();
        out += s.midRef(last, m.capturedStart() - last);
        out += QChar(ushort(m.captured(1).toUShort(nullptr, 16)));
        last = m.capturedEnd();
    }
    out += s.midRef(last);
    return out;
}

bool DxfReader::read(const QString &path, DxfDrawing &drawing)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    // A byte order mark says the text is UTF-8, whatever the header's
    // version and code page say; the groups begin after it.
    if (file.peek(3) == "\xEF\xBB\xBF") {
        file.seek(3);
        drawing.utf8 = true;
    }
    const QByteArray start = file.peek(22);
    if (start.startsWith("AC10") || start.startsWith("AC1.")) {
        error = QStringLiteral("%1 is a DWG drawing: DWG is a closed format that cannot be read "
                               "here, only DXF is available")
                    .arg(path);
        return false;
    }
    if (start.startsWith("AutoCAD Binary DXF")) {
        error = QStringLiteral("%1 is a binary DXF; only ASCII DXF is read").arg(path);
        return false;
    }

    GroupSource src(file);
    int code = 0;
    QByteArray value;
    QString section;
    bool ended = false;
    // The entity being collected and where it goes when the next one starts.
    DxfEntity current;
    QVector<DxfEntity> *target = nullptr;
    DxfBlock *block = nullptr;
    bool inPolyline = false;
    QByteArray headerVariable;

    // Entity kinds are few: each entity shares the bytes of its kind's name.
    QSet<QByteArray> kinds;

    // The groups of the entity being collected, encoded; kept in the
    // drawing's arena when the entity is.
    std::string encoded;

    auto flush = [&]() {
        if (current.kind.isEmpty() || current.kind == "BLOCK" || !target) {
            current = DxfEntity();
            encoded.clear();
            return;
        }
        current.groups = DxfGroups::kept(*drawing.arena, encoded);
        encoded.clear();
        if (current.kind == "VERTEX" && inPolyline && !target->isEmpty()) {
            target->last().vertices << current;
        } else if (current.kind == "SEQEND") {
            inPolyline = false;
        } else {
            inPolyline = current.kind == "POLYLINE";
            *target << current;
        }
        current = DxfEntity();
    };

    while (src.next(code, value)) {
        if (code == 0) {
            flush();
            if (value == "SECTION") {
                section.clear();
                continue;
            }
            if (value == "ENDSEC") {
                section.clear();
                target = nullptr;
                continue;
            }
            if (value == "EOF") {
                ended = true;
                break;
            }
            if (section == QLatin1String("BLOCKS")) {
                if (value == "BLOCK") {
                    block = nullptr;
                    target = nullptr;
                    current.kind = "BLOCK";
                    continue;
                }
                if (value == "ENDBLK") {
                    block = nullptr;
                    target = nullptr;
                    continue;
                }
            }
            if (section == QLatin1String("ENTITIES") || block)
                current.kind = *kinds.insert(value);
            continue;
        }
        if (code == 2 && section.isEmpty() && current.kind.isEmpty()) {
            section = QString::fromLatin1(value.trimmed());
            if (section == QLatin1String("ENTITIES"))
                target = &drawing.entities;
            continue;
        }
        if (section == QLatin1String("HEADER")) {
            if (code == 9) {
                headerVariable = value.trimmed();
            } else if (headerVariable == "$ACADVER" && code == 1) {
                drawing.version = value.trimmed();
            } else if (headerVariable == "$INSUNITS" && code == 70) {
                drawing.insUnitsText = value.trimmed();
                bool ok = false;
                drawing.insUnits = drawing.insUnitsText.toInt(&ok);
                if (!ok)
                    drawing.insUnits = -1;
            } else if (headerVariable == "$DWGCODEPAGE" && code == 3) {
                drawing.codePage = value.trimmed();
            }
            continue;
        }
        if (current.kind == "BLOCK" && section == QLatin1String("BLOCKS")) {
            // The block's own head: its name and base point.
            DxfGroups::encode(encoded, code, value);
            if (code == 2 || code == 3) {
                const QByteArray name = value;
                if (!drawing.blocks.contains(name)) {
                    block = &drawing.blocks[name];
                    target = &block->entities;
                }
            }
            if (block) {
                double v = 0;
                if (code == 10 && toNumber(value, v))
                    block->baseX = v;
                if (code == 20 && toNumber(value, v))
                    block->baseY = v;
                if (code == 30 && toNumber(value, v))
                    block->baseZ = v;
            }
            continue;
        }
        if (!current.kind.isEmpty())
            DxfGroups::encode(encoded, code, value);
    }
    if (!src.error.isEmpty()) {
        error = QStringLiteral("%1: %2").arg(path, src.error);
        return false;
    }
    if (!ended) {
        error = QStringLiteral("%1 ends before its EOF mark").arg(path);
        return false;
    }
    // From version 2007 on a drawing is UTF-8; before, its code page holds,
    // and one that names none is in the format's default.
    if (drawing.utf8 || drawing.version >= "AC1021") {
        drawing.decoder.setUtf8();
    } else if (!drawing.decoder.setCodePage(drawing.codePage.isEmpty() ? QByteArray("ANSI_1252")
                                                                       : drawing.codePage)) {
        warnings << QStringLiteral("the drawing's code page \"%1\" is not known; its texts are "
                                   "read as Latin-1")
                        .arg(QString::fromLatin1(drawing.codePage.left(40)));
    }
    return true;
}
