-- wrk script of bench/run.sh. wrk loads it once in its main state and once
-- per thread; done() runs in the main state and reaches the threads'
-- counters through the thread objects setup() collected.
--
-- It prints one tab-separated line, "wrk-result" and then: requests,
-- duration (us), bytes, connect/read/write errors, non-2xx (wrk counts
-- status > 399), timeouts, p50 and p99 latency (us), right and wrong answers.
--
-- With BENCH_CHECK_LENGTH set it also judges every answer: a 200 with a body
-- of exactly that many bytes is right, anything else wrong. Only then does it
-- define response(): wrk hands headers and body to Lua for every answer once
-- that exists, which costs throughput, so measuring runs go without.

local threads = {}

function setup(thread)
    table.insert(threads, thread)
end

local expected = tonumber(os.getenv("BENCH_CHECK_LENGTH") or "")
if expected then
    -- Globals, so that done() can read them with thread:get().
    right, wrong = 0, 0
    function response(status, headers, body)
        if status == 200 and #body == expected then
            right = right + 1
        else
            wrong = wrong + 1
        end
    end
end

function done(summary, latency, requests)
    local total_right, total_wrong = -1, -1
    if expected then
        total_right, total_wrong = 0, 0
        for _, thread in ipairs(threads) do
            total_right = total_right + thread:get("right")
            total_wrong = total_wrong + thread:get("wrong")
        end
    end
    local e = summary.errors
    io.write(string.format("wrk-result\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n",
        summary.requests, summary.duration, summary.bytes,
        e.connect, e.read, e.write, e.status, e.timeout,
        latency:percentile(50), latency:percentile(99),
        total_right, total_wrong))
end
