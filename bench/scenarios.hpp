// The measurer's scenarios. Each starts the relay, waits for its CLOCK_ID
// frame, drives one kind of traffic, prints its figures and ends the relay by
// closing its standard input. An error text ends the measurement.
#pragma once

#include <expected>
#include <string>

#include "measure_options.hpp"

namespace mivo_bench {

using ScenarioResult = std::expected<void, std::string>;

// Receive-stamp latency (frame stamp − embedded send time) at a paced rate.
ScenarioResult run_latency(const MeasureOptions& o);
// Relayed messages per second and loss under a flood; the relay's peak RSS.
ScenarioResult run_flood(const MeasureOptions& o);
// EVENT frames on stdin at a paced rate: SEND_TIME_ACK time to peer arrival.
ScenarioResult run_send(const MeasureOptions& o);
// Heap calls per relayed datagram and per sent message, from the counting shim.
ScenarioResult run_alloc(const MeasureOptions& o);
// Bursts queued while the relay is stopped, each drained at once; for
// system-call and instruction counts of a wrapper (0 bursts: the idle run).
ScenarioResult run_burst(const MeasureOptions& o);

// CPU time per second and per dropped datagram under a storm of DELAY_REQ and
// foreign DELAY_RESP, and the receive latency of a paced SYNC stream beside it.
ScenarioResult run_storm(const MeasureOptions& o);

}  // namespace mivo_bench
