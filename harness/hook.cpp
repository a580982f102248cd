/*
 * Turns a read's record into a hook's variables and messages, and runs the hooks through one lane
 * per reader. Add puts a record in its lane and starts a worker if none runs there; the worker
 * empties the lane in order and leaves. One mutex guards the lanes, the workers and the closed
 * flag, and it is released while a hook runs or the end handler is called. Drain closes the queue,
 * waits for the lanes to fall idle, joins the workers and reports what never started.
 */
#include "harness/hook.hpp"

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

constexpr char kSequenceField[] = "sequence";
constexpr long long kMillisecondsPerSecond = 1000;

// Strings come out without JSON quotes: "AB", a zero character and "CD" give "AB". Other values
// keep their JSON form, such as 3 or true.
std::string VariableText(const Json& value) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        return text.substr(0, text.find('\0'));
    }
    if (value.is_null()) {
        return "";
    }
    return value.dump();
}

// "10 s", "0.25 s": the limit as it was given.
std::string Seconds(std::chrono::milliseconds limit) {
    const long long count = limit.count();
    std::string text = std::to_string(count / kMillisecondsPerSecond);
    if (const long long part = count % kMillisecondsPerSecond; part != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03lld", part);
        std::string digits = fraction;
        // 1050 ms gives 1 and ".050", trimmed to ".05", so "1.05 s". The part is not zero, so a
        // digit stops the loop before the point.
        while (digits.back() == '0') {
            digits.pop_back();
        }
        text += digits;
    }
    return text + " s";
}

std::string WhatHappened(const HookOutcome& outcome) {
    switch (outcome.end) {
        case HookEnd::kExited:
            return "exited with code " + std::to_string(outcome.code);
        case HookEnd::kSignal:
            return "was ended by " + outcome.reason;
        case HookEnd::kTimeLimit:
            return "did not end within " + Seconds(outcome.limit) + " and was ended";
        case HookEnd::kStopped:
            return "was ended when the run ended";
        case HookEnd::kNotStarted:
            break;
    }
    return "could not be started: " + outcome.reason;
}

}  // namespace

Environment HookEnvironment(const std::string& record) {
    // With exceptions off, a record that does not parse yields a value that is no object, so every
    // variable is still set, but empty.
    const Json object = Json::parse(record, nullptr, false);
    Environment environment;
    for (const HookVariable& variable : kHookVariables) {
        const bool known = object.is_object() && object.contains(variable.field);
        environment.emplace_back(variable.name, known ? VariableText(object[variable.field]) : "");
    }
    return environment;
}

const char* HookEndName(HookEnd end) {
    switch (end) {
        case HookEnd::kExited:
            return "exited";
        case HookEnd::kSignal:
            return "signal";
        case HookEnd::kTimeLimit:
            return "time_limit";
        case HookEnd::kStopped:
            return "stopped";
        case HookEnd::kNotStarted:
            break;
    }
    return "not_started";
}

std::string HookFailureLine(const std::string& program, const std::string& record,
                            const HookOutcome& outcome) {
    const Json object = Json::parse(record, nullptr, false);
    std::string read;
    // The key is checked first because operator[] on a const object must not be given a missing
    // one. 3 gives " (read 3)"; -1, 3.5 or "3" adds nothing.
    if (object.is_object() && object.contains(kSequenceField) &&
        object[kSequenceField].is_number_unsigned()) {
        read = " (read " + object[kSequenceField].dump() + ")";
    }
    std::string line = "--exec ";
    line += program;
    line += read;
    line += " ";
    line += WhatHappened(outcome);
    return line;
}

HookQueue::HookQueue(std::string program, std::chrono::milliseconds limit, EndHandler onEnd)
    : program_(std::move(program)), limit_(limit), onEnd_(std::move(onEnd)) {}

// The workers use this object's members, and destroying a thread not yet joined would end the
// program. The end handler may still be called here, so what it uses must outlive the queue.
HookQueue::~HookQueue() {
    Drain(std::chrono::milliseconds(0));
}

void HookQueue::Add(const std::string& reader, std::string record) {
    std::unique_lock<std::mutex> lock(mutex_);
    JoinFinished();
    if (closed_) {
        lock.unlock();
        onEnd_(record, HookOutcome{HookEnd::kNotStarted, 0, kHookStoppedFirst, limit_});
        return;
    }
    Lane& lane = lanes_[reader];
    lane.waiting.push_back(std::move(record));
    if (lane.running) {
        return;
    }
    // The worker keeps this address; a std::list leaves it valid while other workers come and go.
    // The new thread waits for the mutex held here, so it sees `running` already set.
    Worker& worker = workers_.emplace_back();
    try {
        worker.thread = std::thread(&HookQueue::RunLane, this, reader, &worker);
        lane.running = true;
    } catch (const std::system_error& error) {
        // No thread for it: this hook is not run; the reader's next one tries again.
        workers_.pop_back();
        // The lock has been held since the push, so the last record is the one just added.
        std::string refused = std::move(lane.waiting.back());
        lane.waiting.pop_back();
        lock.unlock();
        onEnd_(refused, HookOutcome{HookEnd::kNotStarted, 0, error.what(), limit_});
    }
}

void HookQueue::RunLane(const std::string& reader, Worker* worker) {
    LeaveRunSignalsToOthers();
    std::unique_lock<std::mutex> lock(mutex_);
    Lane& lane = lanes_[reader];
    // The test for an empty lane and the clearing of `running` happen under one hold of the lock.
    // A record added meanwhile is therefore either seen by this loop or finds the lane not running
    // and gets a new worker.
    while (!lane.waiting.empty() && !stop_.Stopped()) {
        std::string record = std::move(lane.waiting.front());
        lane.waiting.pop_front();
        lock.unlock();
        const HookOutcome outcome =
            RunHook(HookRun{{program_}, record, HookEnvironment(record), limit_}, &stop_);
        onEnd_(record, outcome);
        lock.lock();
    }
    lane.running = false;
    worker->done = true;
    idle_.notify_all();
}

void HookQueue::JoinFinished() {
    for (auto worker = workers_.begin(); worker != workers_.end();) {
        if (worker->done) {
            // Joining under the lock cannot deadlock: `done` is set under the same lock, and the
            // worker does not take it again afterwards.
            worker->thread.join();
            worker = workers_.erase(worker);
        } else {
            ++worker;
        }
    }
}

bool HookQueue::Drain(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    const auto allIdle = [this] {
        for (const auto& [reader, lane] : lanes_) {
            if (lane.running) {
                return false;
            }
        }
        return true;
    };
    // The wait also ends on a stop, so the lanes are tested once more to tell idle from stopped.
    const bool drained =
        idle_.wait_for(lock, bound, [&] { return allIdle() || stop_.Stopped(); }) && allIdle();
    if (!drained) {
        stop_.Stop();
    }
    // The workers end the hooks they run (kStopped) and take no further one.
    idle_.wait(lock, allIdle);
    // A stopped worker can leave records in its lane. They are moved out under the lock and
    // reported after it is released.
    std::vector<std::string> dropped;
    for (auto& [reader, lane] : lanes_) {
        for (std::string& record : lane.waiting) {
            dropped.push_back(std::move(record));
        }
        lane.waiting.clear();
    }
    JoinFinished();
    lock.unlock();
    for (const std::string& record : dropped) {
        onEnd_(record, HookOutcome{HookEnd::kNotStarted, 0, kHookStoppedFirst, limit_});
    }
    return drained && dropped.empty();
}

void HookQueue::Stop() {
    stop_.Stop();
    // Taking the lock before notifying keeps the wake-up from falling between Drain's test of the
    // stop and its going to sleep, where it would be lost.
    const std::lock_guard<std::mutex> lock(mutex_);
    idle_.notify_all();
}
