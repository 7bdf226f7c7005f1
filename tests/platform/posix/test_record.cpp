// test_record.cpp - a key's record of values, without a store: what is encoded
// decodes to the same values in the same order, and a damaged record is an
// error, never a crash or values read past its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix/registry/name.h"
#include "platform/posix/registry/record.h"

using ksreg::RecordValue;

namespace {

RecordValue Value(const std::string &name, DWORD type, const std::string &data)
{
    RecordValue value;
    value.name = name;
    value.type = type;
    value.data = data;
    return value;
}

std::string Encode(const std::vector<RecordValue> &values)
{
    std::string record;
    ksreg::EncodeRecord(values, record);
    return record;
}

bool Decode(const std::string &record, std::vector<RecordValue> &values)
{
    return ksreg::DecodeRecord(reinterpret_cast<const unsigned char *>(record.data()), record.size(), values);
}

} // namespace

TEST(Record, RoundTripsInOrder)
{
    const std::vector<std::vector<RecordValue>> cases = {
        {},
        {Value("", 1, "")},
        {Value("Name", 1, std::string("Bob\0", 4)), Value("count", 4, std::string("\x2a\0\0\0", 4))},
        {Value("zeta", 3, std::string(3, '\0')), Value("Alpha", 0xffffffffu, "x"), Value("mid", 7, "")},
        {Value(std::string(300, 'k'), 3, std::string(70000, '\xbd'))},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        std::string record = Encode(cases[i]);
        std::vector<RecordValue> decoded(5, Value("poison", 0xdeadbeef, "poison")); /* reused, then cut */
        ASSERT_TRUE(Decode(record, decoded)) << "case " << i;
        ASSERT_EQ(cases[i].size(), decoded.size()) << "case " << i;
        for (size_t v = 0; v < decoded.size(); v++) {
            EXPECT_EQ(cases[i][v].name, decoded[v].name) << "case " << i << " value " << v;
            EXPECT_EQ(cases[i][v].type, decoded[v].type) << "case " << i << " value " << v;
            EXPECT_EQ(cases[i][v].data, decoded[v].data) << "case " << i << " value " << v;
            std::string upper(decoded[v].name.size(), '\0');
            uint32_t hash = ksreg::FoldAndHash(decoded[v].name.data(), decoded[v].name.size(), upper.data());
            EXPECT_EQ(upper, decoded[v].uname) << "case " << i << " value " << v;
            EXPECT_EQ(hash, decoded[v].hash) << "case " << i << " value " << v;
        }
        EXPECT_EQ(record, Encode(decoded)) << "case " << i;
    }
}

// Every length up to a few words, over the bytes around the letters: the fold
// changes exactly 'a' to 'z', the hash is that of the folded bytes, and a name
// whose last byte differs (in the tail word or in a whole one) hashes apart.
TEST(Record, FoldAndHashOfEveryLength)
{
    const std::string bytes = "@AZ[`az{\x7f\x80\xe9\xff"
                              "0_mQ";
    for (size_t length = 0; length <= 40; length++) {
        std::string name;
        for (size_t i = 0; i < length; i++)
            name += bytes[(i * 7 + length) % bytes.size()];
        std::string expected = name;
        for (char &c : expected)
            if (c >= 'a' && c <= 'z')
                c = (char)(c - 32);
        /* Bytes around the output are not touched. */
        std::string out(length + 16, '#');
        uint32_t hash = ksreg::FoldAndHash(name.data(), length, out.data() + 8);
        EXPECT_EQ(std::string(8, '#') + expected + std::string(8, '#'), out) << length;
        EXPECT_EQ(ksreg::NameHash(expected.data(), length), hash) << length;
        if (length > 0) {
            std::string other = expected;
            other.back() = (char)(other.back() ^ 1);
            EXPECT_NE(hash, ksreg::NameHash(other.data(), length)) << length;
        }
    }
}

TEST(Record, LayoutIsLittleEndianHeaderNameData)
{
    std::string record = Encode({Value("Ab", 0x01020304, "xyz")});
    const std::string expected("\x02\0\0\0\x04\x03\x02\x01\x03\0\0\0"
                               "Abxyz",
                               17);
    EXPECT_EQ(expected, record);
}

TEST(Record, DamagedRecordIsAnError)
{
    std::string good = Encode({Value("First", 1, "one"), Value("Second", 4, std::string(4, '\1'))});
    std::vector<std::string> damaged;
    /* Cut anywhere inside an entry (a cut between entries is a shorter record). */
    size_t firstEntry = ksreg::kRecordHeader + 5 + 3;
    for (size_t cut = 1; cut < good.size(); cut++)
        if (cut != firstEntry)
            damaged.push_back(good.substr(0, cut));
    /* A name or data length past the end, also one that wraps around. */
    std::string longName = good, longData = good, hugeData = good;
    longName[0] = 0x7f;
    longData[8] = 0x7f;
    hugeData[8] = hugeData[9] = hugeData[10] = hugeData[11] = '\xff';
    damaged.push_back(longName);
    damaged.push_back(longData);
    damaged.push_back(hugeData);
    damaged.push_back(good + std::string(ksreg::kRecordHeader - 1, '\0'));
    for (size_t i = 0; i < damaged.size(); i++) {
        std::vector<RecordValue> values;
        EXPECT_FALSE(Decode(damaged[i], values)) << "case " << i << " (" << damaged[i].size() << " bytes)";
    }
}
