#include "platform/apperror.h"
#include "platform/digest.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

QByteArray hex(const QByteArray& digest)
{
    return digest.toHex();
}

} // namespace

// The FIPS 180-2 examples, whole and fed in uneven pieces across the 64-byte blocks.
TEST(Digest, Sha256OfKnownTexts)
{
    const QByteArray million(1000000, 'a');
    const struct
    {
        QByteArray data;
        QByteArray expected;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.left(20).toStdString());
        EXPECT_EQ(hex(Digest::sha256(c.data)), c.expected);
        Digest::Sha256 pieces;
        // The steps run 1, 4, 13, 40, 121, so pieces start at 0, 1, 5, 18 and 58, and the fifth
        // crosses byte 64. The last piece is clipped by mid, and empty data reaches finish with
        // nothing added.
        for (qsizetype at = 0, step = 1; at < c.data.size(); at += step, step = step * 3 % 997 + 1)
            pieces.add(c.data.mid(at, step));
        EXPECT_EQ(hex(pieces.finish()), c.expected);
    }
}

// A file larger than one read gives its size and the digest of its bytes; a missing one throws,
// and so does a FIFO, at once rather than waiting for a writer that never comes.
TEST(Digest, DigestOfAFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TILO.DAT"));
    QByteArray bytes;
    for (int i = 0; bytes.size() < (1 << 20) + 17; ++i)
        bytes += QByteArray::number(i) + ' ';
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    const Digest::FileDigest d = Digest::digestFile(path);
    EXPECT_EQ(d.size, quint64(bytes.size()));
    EXPECT_EQ(d.sha256, Digest::sha256(bytes));

    try {
        Digest::digestFile(dir.filePath(QStringLiteral("missing.dat")));
        FAIL() << "a missing file was digested";
    } catch (const AppError& e) {
        EXPECT_EQ(e.number(), AppError::FileOpen);
        EXPECT_TRUE(e.message().contains(QStringLiteral("missing.dat"))) << qPrintable(e.message());
    }
    const QString fifo = dir.filePath(QStringLiteral("PIPE.DLL"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    try {
        Digest::digestFile(fifo);
        FAIL() << "a FIFO was digested";
    } catch (const AppError& e) {
        EXPECT_EQ(e.number(), AppError::FileOpen);
        EXPECT_TRUE(e.message().contains(QStringLiteral("not a regular file"))) << qPrintable(e.message());
    }
}
