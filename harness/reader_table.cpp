#include "harness/reader_table.hpp"

#include <algorithm>
#include <utility>

bool WatchedReader::Due() const {
    return status.HoldsCard() && !status.HeldExclusively() &&
           (!served || status.EventCount() != servedEvents);
}

bool WatchedReader::Held() const {
    return status.HoldsCard() && status.HeldExclusively() &&
           (!served || status.EventCount() != servedEvents);
}

ListChange ReaderTable::Relist(const std::vector<std::string>& listed) {
    ListChange change;
    const std::vector<std::string> before = Names();
    std::vector<WatchedReader> watched;
    for (const std::string& name : listed) {
        if (only_ && *only_ != name) {
            continue;
        }
        const WatchedReader* known = Find(name);
        watched.push_back(known != nullptr ? *known : WatchedReader{name, {}});
        if (known == nullptr) {
            change.added.push_back(name);
        }
    }
    readers_ = std::move(watched);
    for (const std::string& name : before) {
        if (Find(name) == nullptr) {
            change.removed.push_back(name);
        }
    }
    change.changed = Names() != before;
    return change;
}

std::vector<cardio::ReaderWait> ReaderTable::WaitRecords() const {
    std::vector<cardio::ReaderWait> records;
    records.reserve(readers_.size());
    for (const WatchedReader& reader : readers_) {
        records.push_back({reader.name, reader.status});
    }
    return records;
}

StatusChange ReaderTable::Update(std::span<const cardio::ReaderWait> reported) {
    StatusChange change;
    for (const cardio::ReaderWait& record : reported) {
        WatchedReader* found = Find(record.name);
        if (found == nullptr) {
            continue;
        }
        WatchedReader& reader = *found;
        const cardio::ReaderStatus now = record.status;
        change.changed = change.changed || now != reader.status;
        if (reader.status.HoldsCard() && !now.HoldsCard()) {
            change.cardsOut.push_back(reader.name);
        }
        if (now.EventCount() != reader.status.EventCount()) {
            reader.busySaid = false;
        }
        reader.status = now;
        if (now.Empty() || now.Gone()) {
            reader.served = false;
            reader.busySaid = false;
        }
        change.readerGone = change.readerGone || now.Gone();
    }
    return change;
}

std::vector<std::string> ReaderTable::Due() const {
    std::vector<std::string> due;
    for (const WatchedReader& reader : readers_) {
        if (reader.Due()) {
            due.push_back(reader.name);
        }
    }
    return due;
}

void ReaderTable::Serve(const std::string& name) {
    if (WatchedReader* reader = Find(name)) {
        reader->served = true;
        reader->servedEvents = reader->status.EventCount();
    }
}

void ReaderTable::Unserve(const std::string& name) {
    if (WatchedReader* reader = Find(name)) {
        reader->served = false;
    }
}

std::vector<std::string> ReaderTable::NewlyHeld() {
    std::vector<std::string> held;
    for (WatchedReader& reader : readers_) {
        if (reader.Held() && !reader.busySaid) {
            reader.busySaid = true;
            held.push_back(reader.name);
        }
    }
    return held;
}

std::optional<cardio::ReaderStatus> ReaderTable::StatusOf(const std::string& name) const {
    const WatchedReader* reader = Find(name);
    return reader != nullptr ? std::optional(reader->status) : std::nullopt;
}

void ReaderTable::Saw(const std::string& name, cardio::ReaderStatus status) {
    if (WatchedReader* reader = Find(name)) {
        reader->status = status;
    }
}

std::vector<std::string> ReaderTable::Names() const {
    std::vector<std::string> names;
    names.reserve(readers_.size());
    for (const WatchedReader& reader : readers_) {
        names.push_back(reader.name);
    }
    return names;
}

const WatchedReader* ReaderTable::Find(const std::string& name) const {
    const auto found = std::find_if(readers_.begin(), readers_.end(),
                                    [&name](const WatchedReader& r) { return r.name == name; });
    return found != readers_.end() ? &*found : nullptr;
}

WatchedReader* ReaderTable::Find(const std::string& name) {
    return const_cast<WatchedReader*>(std::as_const(*this).Find(name));
}
