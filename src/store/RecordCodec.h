// The bytes of the store's journal records: whole numbers and byte
// strings, read back with every length checked, so that bytes that are not
// a whole record of this program are refused rather than misread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace sorvik {

class TRecordWriter {
public:
    void Reserve(std::size_t aSize) { FBytes.reserve(aSize); }
    void Int(std::int64_t aValue) { FBytes.append(reinterpret_cast<const char*>(&aValue), sizeof aValue); }
    void Bytes(std::string_view aValue)
    {
        Int(static_cast<std::int64_t>(aValue.size()));
        FBytes.append(aValue);
    }
    void Char(char aValue) { FBytes.push_back(aValue); }
    std::string Take() { return std::move(FBytes); }

private:
    std::string FBytes;
};

// Reads what TRecordWriter wrote; every read past the end or of a length
// that does not fit makes the reader fail, and the record is refused.
class TRecordReader {
public:
    explicit TRecordReader(std::string_view aBytes) : FRest(aBytes) {}
    bool Ok() const { return FOk; }
    bool AtEnd() const { return FRest.empty(); }
    std::int64_t Int()
    {
        std::int64_t value = 0;
        if (FRest.size() < sizeof value) {
            FOk = false;
            return 0;
        }
        std::memcpy(&value, FRest.data(), sizeof value);
        FRest.remove_prefix(sizeof value);
        return value;
    }
    std::string Bytes()
    {
        const std::int64_t size = Int();
        if (size < 0 || static_cast<std::uint64_t>(size) > FRest.size()) {
            FOk = false;
            return {};
        }
        std::string value(FRest.substr(0, static_cast<std::size_t>(size)));
        FRest.remove_prefix(static_cast<std::size_t>(size));
        return value;
    }
    char Char()
    {
        if (FRest.empty()) {
            FOk = false;
            return 0;
        }
        const char value = FRest.front();
        FRest.remove_prefix(1);
        return value;
    }

private:
    std::string_view FRest;
    bool FOk = true;
};

// Milliseconds since the epoch as a time of the store's clock, which counts
// finer: nothing when the count does not fit (a record this program did not
// write).
template <typename TTime>
bool RecordTime(std::int64_t aMs, TTime& aTime)
{
    using TDuration = typename TTime::duration;
    constexpr std::int64_t limit = std::chrono::duration_cast<std::chrono::milliseconds>(TDuration::max()).count();
    if (aMs > limit || aMs < -limit) {
        return false;
    }
    aTime = TTime(std::chrono::duration_cast<TDuration>(std::chrono::milliseconds(aMs)));
    return true;
}

// The same for a count read from a row any program may have written: one
// beyond what the clock can count is the furthest time it can.
template <typename TTime>
TTime RecordTimeOrBound(std::int64_t aMs)
{
    TTime time;
    if (!RecordTime(aMs, time)) {
        time = aMs < 0 ? TTime::min() : TTime::max();
    }
    return time;
}

// Writes a whole number over the bytes at aAt of an encoded record: a
// record can be encoded before its id is known, outside the lock that
// hands the ids out.
inline void SetRecordInt(std::string& aBytes, std::size_t aAt, std::int64_t aValue)
{
    std::memcpy(aBytes.data() + aAt, &aValue, sizeof aValue);
}

}  // namespace sorvik
