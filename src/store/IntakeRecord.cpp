#include "store/IntakeRecord.h"

#include <cstring>

namespace sorvik {

namespace {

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
        std::int64_t Value = 0;
        if (FRest.size() < sizeof Value) {
            FOk = false;
            return 0;
        }
        std::memcpy(&Value, FRest.data(), sizeof Value);
        FRest.remove_prefix(sizeof Value);
        return Value;
    }
    std::string Bytes()
    {
        const std::int64_t Size = Int();
        if (Size < 0 || static_cast<std::uint64_t>(Size) > FRest.size()) {
            FOk = false;
            return {};
        }
        std::string Value(FRest.substr(0, static_cast<std::size_t>(Size)));
        FRest.remove_prefix(static_cast<std::size_t>(Size));
        return Value;
    }
    char Char()
    {
        if (FRest.empty()) {
            FOk = false;
            return 0;
        }
        const char Value = FRest.front();
        FRest.remove_prefix(1);
        return Value;
    }

private:
    std::string_view FRest;
    bool FOk = true;
};

std::int64_t TimeMs(TStoreTime aTime)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(aTime.time_since_epoch()).count();
}

TStoreTime TimeOf(std::int64_t aMs)
{
    return TStoreTime(std::chrono::milliseconds(aMs));
}

}  // namespace

std::string EncodeIntakeRecord(const TIntakeRecord& aRecord)
{
    TRecordWriter W;
    if (aRecord.Kind == TIntakeRecord::irPut) {
        const TInboxItem& Item = aRecord.Item;
        W.Reserve(128 + Item.Account.size() + Item.MsgID.size() + Item.Code.size() + Item.From.size() + Item.To.size() +
                  Item.Body.size() + Item.Serialized.size() + Item.ReportAccount.size() + Item.ReportType.size());
    }
    W.Char(aRecord.Kind);
    static_assert(IntakeRecordIdAt == 1);
    W.Int(aRecord.Id);
    W.Int(aRecord.AtMs);
    if (aRecord.Kind == TIntakeRecord::irPut) {
        const TInboxItem& Item = aRecord.Item;
        W.Int(static_cast<std::int64_t>(Item.Kind));
        for (const std::string* Field : {&Item.Account, &Item.MsgID, &Item.Code, &Item.From, &Item.To, &Item.Body,
                                         &Item.Serialized, &Item.ReportAccount, &Item.ReportType}) {
            W.Bytes(*Field);
        }
        W.Int(TimeMs(Item.ReportAt));
    }
    return W.Take();
}

void SetIntakeRecordId(std::string& aBytes, std::int64_t aId)
{
    std::memcpy(aBytes.data() + IntakeRecordIdAt, &aId, sizeof aId);
}

std::optional<TIntakeRecord> DecodeIntakeRecord(std::string_view aBytes)
{
    TRecordReader R(aBytes);
    TIntakeRecord Record;
    const char Kind = R.Char();
    if (Kind != TIntakeRecord::irPut && Kind != TIntakeRecord::irMark) {
        return std::nullopt;
    }
    Record.Kind = static_cast<TIntakeRecord::TKind>(Kind);
    Record.Id = R.Int();
    Record.AtMs = R.Int();
    if (Record.Kind == TIntakeRecord::irPut) {
        TInboxItem& Item = Record.Item;
        const std::int64_t ItemKind = R.Int();
        if (ItemKind != 0 && ItemKind != 1) {
            return std::nullopt;
        }
        Item.Kind = static_cast<TInboxKind>(ItemKind);
        for (std::string* Field : {&Item.Account, &Item.MsgID, &Item.Code, &Item.From, &Item.To, &Item.Body,
                                   &Item.Serialized, &Item.ReportAccount, &Item.ReportType}) {
            *Field = R.Bytes();
        }
        Item.ReportAt = TimeOf(R.Int());
        Item.Id = Record.Id;
        Item.ReceivedAt = TimeOf(Record.AtMs);
    }
    if (!R.Ok() || !R.AtEnd()) {
        return std::nullopt;
    }
    return Record;
}

}  // namespace sorvik
