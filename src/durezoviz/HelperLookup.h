#pragma once
// A blocking look-up without a time limit of its own (getaddrinfo) run on a short-lived
// detached helper thread, so that its caller never waits past a deadline of its own: the
// HTTP client waits for the answer until its deadline (Wait), the dial server's client
// has it delivered on its loop thread through RunOnThread (no periodic wake), or takes it
// when it polls (TryTake) where it runs without a loop.
//
// The helper shares only a small job with its HelperLookup (shared_ptr). Giving up
// (Abandon, or the destructor) withdraws under the job's lock: an answer that comes later
// is freed by the helper, one that came and was not taken is freed by Abandon, and the
// helper posts to the loop only while the answer is still wanted, so it never touches a
// loop or an owner that is gone. Answer frees what it holds in its destructor.
//
// Thread rules: a HelperLookup belongs to one thread (with a loop, the loop thread):
// Start, Wait, TryTake, Abandon and the destructor are called there, and onAnswer runs
// there. The loop given to Start must outlive this object.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "durezoviz/TaskTimerThread.h"

namespace DuRezoviz {

template <class Answer>
class HelperLookup {
public:
    HelperLookup() = default;
    ~HelperLookup() { Abandon(); }
    HelperLookup(const HelperLookup&) = delete;
    HelperLookup& operator=(const HelperLookup&) = delete;

    // Abandons any look-up under way and runs work on a new helper thread. With a loop,
    // onAnswer(answer) runs on that loop's thread once the answer is in, unless abandoned
    // first. False when no thread could be started (nothing runs then).
    bool Start(std::function<Answer()> work, CQvTaskTimerThread* loop = nullptr,
               std::function<void(Answer&)> onAnswer = nullptr) {
        Abandon();
        std::shared_ptr<Job> job = std::make_shared<Job>();
        job->loop = onAnswer ? loop : nullptr;
        job->onAnswer = std::move(onAnswer);
        try {
            std::thread(&HelperLookup::RunOnHelper, job, std::move(work)).detach();
        } catch (const std::system_error&) {
            return false;
        }
        m_job = job;
        return true;
    }

    // Waits for the answer until deadline: true with it in out; false when the deadline
    // passed first (the look-up is then abandoned) or none runs.
    bool Wait(std::chrono::steady_clock::time_point deadline, Answer& out) {
        if (!m_job) return false;
        {
            std::unique_lock<std::mutex> lock(m_job->mutex);
            if (m_job->done.wait_until(lock, deadline, [this] { return m_job->finished; })) {
                out = std::move(m_job->answer);
                m_job->taken = true;
            }
        }
        const bool got = m_job->taken;
        Abandon();
        return got;
    }

    // Takes the answer if it is in: true with it in out; the look-up is then over.
    bool TryTake(Answer& out) {
        if (!m_job) return false;
        {
            std::lock_guard<std::mutex> lock(m_job->mutex);
            if (!m_job->finished) return false;
            out = std::move(m_job->answer);
            m_job->taken = true;
        }
        Abandon();
        return true;
    }

    bool Running() const { return m_job != nullptr; }

    // Gives up on the look-up under way, if any: no onAnswer after this; its answer, late
    // or untaken, is freed.
    void Abandon() {
        if (!m_job) return;
        Answer untaken;
        {
            std::lock_guard<std::mutex> lock(m_job->mutex);
            m_job->wanted = false;
            m_job->loop = nullptr;
            if (m_job->finished && !m_job->taken) untaken = std::move(m_job->answer);
        }
        m_job->onAnswer = nullptr;  // the owner's captures go with the owner's thread
        m_job.reset();
    }

private:
    struct Job {
        std::mutex mutex;
        std::condition_variable done;
        // Under mutex.
        bool wanted = true;                  // cleared by Abandon
        bool finished = false;               // the answer is in
        bool taken = false;
        Answer answer;
        CQvTaskTimerThread* loop = nullptr;  // where to deliver; only used while wanted
        // Set before the helper starts, then read and cleared on the owner's thread only.
        std::function<void(Answer&)> onAnswer;
    };

    // The helper's body: touches nothing but the job, and the loop only under the job's
    // lock while the answer is wanted (Abandon clears both under the same lock).
    static void RunOnHelper(std::shared_ptr<Job> job, std::function<Answer()> work) {
        Answer answer = work();
        std::lock_guard<std::mutex> lock(job->mutex);
        if (!job->wanted) return;  // too late: answer is freed here, on the helper
        job->answer = std::move(answer);
        job->finished = true;
        job->done.notify_all();
        if (job->loop) job->loop->RunOnThread([job] { Deliver(job); });
    }

    // On the loop thread: hands the answer over unless the owner has given up meanwhile
    // (Abandon runs on this same thread, so the check holds until onAnswer returns).
    static void Deliver(const std::shared_ptr<Job>& job) {
        Answer answer;
        std::function<void(Answer&)> onAnswer;
        {
            std::lock_guard<std::mutex> lock(job->mutex);
            if (!job->wanted || job->taken) return;
            answer = std::move(job->answer);
            job->taken = true;
            onAnswer.swap(job->onAnswer);
        }
        if (onAnswer) onAnswer(answer);
    }

    std::shared_ptr<Job> m_job;
};

}  // namespace DuRezoviz
