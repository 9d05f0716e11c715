#include "monitor/web/metrics.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "common/text.h"
#include "monitor/fleet/energy.h"

namespace corvane::monitor::web {
namespace {

using poll::PollOutcome;
using poll::PollStats;

using Label = std::pair<std::string_view, std::string_view>;

void appendNumber(std::string& out, double value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

void appendNumber(std::string& out, std::int64_t value) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

template <class Number>
void sample(std::string& out, std::string_view name, std::initializer_list<Label> labels, Number value) {
    out.append(name);
    if (labels.size() > 0) {
        out.push_back('{');
        bool first = true;
        for (const auto& [label, text] : labels) {
            if (!first) out.push_back(',');
            first = false;
            out.append(label).push_back('=');
            appendLabelValue(out, text);
        }
        out.push_back('}');
    }
    out.push_back(' ');
    appendNumber(out, value);
    out.push_back('\n');
}

// A reading worth a sample: known and finite.
const double* known(const std::optional<double>& value) {
    return value && std::isfinite(*value) ? &*value : nullptr;
}

// The snapshot whose readings are current, or null for an offline device.
const miners::Snapshot* current(const DeviceMetrics& device) {
    return device.online && device.snapshot ? &*device.snapshot : nullptr;
}

// One gauge family with at most one sample per device.
void deviceGauge(std::string& out, std::span<const DeviceMetrics> devices, std::string_view name,
                 std::string_view help, std::optional<double> miners::Snapshot::*member) {
    header(out, name, "gauge", help);
    for (const DeviceMetrics& device : devices) {
        const miners::Snapshot* snapshot = current(device);
        if (!snapshot) continue;
        if (const double* value = known(snapshot->*member)) sample(out, name, {{"device", device.id}}, *value);
    }
}

void temperatures(std::string& out, std::span<const DeviceMetrics> devices) {
    constexpr std::string_view name = "corvane_device_temperature_celsius";
    header(out, name, "gauge", "Temperatura mais alta por placa, em graus Celsius: do chip ou do sensor da placa.");
    struct Sensor {
        std::string_view label;
        std::optional<double> miners::Snapshot::*overall;
        std::optional<double> miners::Board::*board;
    };
    const Sensor sensors[] = {{"chip", &miners::Snapshot::temperatureChip, &miners::Board::temperatureChip},
                              {"board", &miners::Snapshot::temperatureBoard, &miners::Board::temperatureBoard}};
    for (const DeviceMetrics& device : devices) {
        const miners::Snapshot* snapshot = current(device);
        if (!snapshot) continue;
        for (const Sensor& sensor : sensors) {
            bool perBoard = false;
            for (const miners::Board& board : snapshot->boards) {
                const double* value = known(board.*sensor.board);
                if (!value) continue;
                perBoard = true;
                const std::string index = std::to_string(board.index);
                sample(out, name, {{"device", device.id}, {"board", index}, {"sensor", sensor.label}}, *value);
            }
            // Firmwares that give one figure for the whole device (an average, say).
            const double* overall = known(snapshot->*sensor.overall);
            if (!perBoard && overall) sample(out, name, {{"device", device.id}, {"sensor", sensor.label}}, *overall);
        }
    }
}

void fans(std::string& out, std::span<const DeviceMetrics> devices) {
    constexpr std::string_view name = "corvane_device_fan_rpm";
    header(out, name, "gauge", "Rotação de cada ventoinha, em rotações por minuto.");
    for (const DeviceMetrics& device : devices) {
        const miners::Snapshot* snapshot = current(device);
        if (!snapshot) continue;
        for (std::size_t i = 0; i < snapshot->fans.size(); ++i) {
            if (!std::isfinite(snapshot->fans[i])) continue;
            const std::string fan = std::to_string(i);
            sample(out, name, {{"device", device.id}, {"fan", fan}}, snapshot->fans[i]);
        }
    }
}

void shares(std::string& out, std::span<const DeviceMetrics> devices) {
    constexpr std::string_view name = "corvane_device_shares_total";
    header(out, name, "counter", "Shares enviados desde a partida da mineradora, por resultado.");
    for (const DeviceMetrics& device : devices) {
        const miners::Snapshot* snapshot = current(device);
        if (!snapshot) continue;
        if (snapshot->accepted) sample(out, name, {{"device", device.id}, {"result", "accepted"}}, *snapshot->accepted);
        if (snapshot->rejected) sample(out, name, {{"device", device.id}, {"result", "rejected"}}, *snapshot->rejected);
    }
}

void hardwareErrors(std::string& out, std::span<const DeviceMetrics> devices) {
    constexpr std::string_view name = "corvane_device_hardware_errors_total";
    header(out, name, "counter", "Erros de hardware desde a partida da mineradora.");
    for (const DeviceMetrics& device : devices) {
        const miners::Snapshot* snapshot = current(device);
        if (snapshot && snapshot->hardwareErrors) sample(out, name, {{"device", device.id}}, *snapshot->hardwareErrors);
    }
}

void efficiency(std::string& out, std::span<const DeviceMetrics> devices) {
    constexpr std::string_view name = "corvane_device_efficiency_joules_per_terahash";
    header(out, name, "gauge",
           "Eficiência, em joules por terahash: a potência lida (ou a nominal informada) sobre a taxa de hash.");
    for (const DeviceMetrics& device : devices) {
        const miners::Snapshot* snapshot = current(device);
        if (!snapshot) continue;
        if (const auto joules = fleet::joulesPerTerahash(device.powerWatts, snapshot->hashrate)) {
            sample(out, name, {{"device", device.id}}, *joules);
        }
    }
}

// One sample a pool of each device reading now: `flag` of the pool, 1 or 0.
void poolFlags(std::string& out, std::span<const DeviceMetrics> devices, std::string_view name,
               std::string_view help, bool miners::Pool::*flag) {
    header(out, name, "gauge", help);
    for (const DeviceMetrics& device : devices) {
        const miners::Snapshot* snapshot = current(device);
        if (!snapshot) continue;
        for (std::size_t i = 0; i < snapshot->pools.size(); ++i) {
            const miners::Pool& pool = snapshot->pools[i];
            const std::string index = std::to_string(i);
            sample(out, name, {{"device", device.id}, {"pool", index}, {"url", pool.url}},
                   static_cast<std::int64_t>(pool.*flag ? 1 : 0));
        }
    }
}

void pools(std::string& out, std::span<const DeviceMetrics> devices) {
    poolFlags(out, devices, "corvane_pool_up",
              "1 se a pool responde à mineradora, 0 se não; pool é a posição na lista da mineradora.", &miners::Pool::alive);
}

void alerts(std::string& out, std::span<const DeviceMetrics> devices) {
    constexpr std::string_view name = "corvane_device_alert";
    header(out, name, "gauge", "1 para cada alerta ativo da mineradora, por tipo.");
    for (const DeviceMetrics& device : devices) {
        for (rules::AlertKind kind : device.alerts) {
            const rules::AlertKindInfo& info = rules::alertKindInfo(kind);
            sample(out, name, {{"device", device.id}, {"kind", info.id}, {"title", info.title}}, std::int64_t{1});
        }
    }
}

// The families that let alerting rules in Prometheus judge as the agent's
// own rules do: offline is no answer at all (an unreadable miner answers),
// fewer fans turning than fitted, and the pool in use dead.
void offline(std::string& out, std::span<const DeviceMetrics> devices) {
    constexpr std::string_view name = "corvane_device_offline";
    header(out, name, "gauge", "1 se a mineradora não responde (sem conexão, recusada ou tempo esgotado), 0 se não.");
    for (const DeviceMetrics& device : devices) {
        sample(out, name, {{"device", device.id}}, static_cast<std::int64_t>(!device.online && !device.unreadable));
    }
}

void fansFitted(std::string& out, std::span<const DeviceMetrics> devices) {
    constexpr std::string_view name = "corvane_device_fans_fitted";
    header(out, name, "gauge", "Ventoinhas instaladas, segundo o firmware.");
    for (const DeviceMetrics& device : devices) {
        const miners::Snapshot* snapshot = current(device);
        if (snapshot && snapshot->fansFitted) {
            sample(out, name, {{"device", device.id}}, static_cast<std::int64_t>(*snapshot->fansFitted));
        }
    }
}

void poolsActive(std::string& out, std::span<const DeviceMetrics> devices) {
    poolFlags(out, devices, "corvane_pool_active",
              "1 para a pool em uso pela mineradora, 0 para as outras; pool é a posição na lista.", &miners::Pool::active);
}

void pollDurations(std::string& out, const PollStats::Totals& polls) {
    constexpr std::string_view name = "corvane_poll_duration_seconds";
    header(out, name, "histogram", "Duração de cada consulta a uma mineradora, em segundos.");
    std::uint64_t cumulative = 0;
    std::string le;
    for (std::size_t i = 0; i < polls.buckets.size(); ++i) {
        cumulative += polls.buckets[i];
        le.clear();
        if (i < PollStats::kBucketBoundsMicros.size()) {
            appendNumber(le, static_cast<double>(PollStats::kBucketBoundsMicros[i]) / 1e6);
        } else {
            le = "+Inf";
        }
        sample(out, "corvane_poll_duration_seconds_bucket", {{"le", le}}, static_cast<std::int64_t>(cumulative));
    }
    sample(out, "corvane_poll_duration_seconds_sum", {}, static_cast<double>(polls.sumMicros) / 1e6);
    sample(out, "corvane_poll_duration_seconds_count", {}, static_cast<std::int64_t>(cumulative));
}

void pollCounts(std::string& out, const PollStats::Totals& polls) {
    constexpr std::string_view name = "corvane_polls_total";
    header(out, name, "counter", "Consultas às mineradoras desde a partida do agente, por resultado.");
    for (PollOutcome outcome : poll::kPollOutcomes) {
        sample(out, name, {{"result", poll::pollOutcomeName(outcome)}},
               static_cast<std::int64_t>(polls.polls[static_cast<std::size_t>(outcome)]));
    }
}

}  // namespace

void appendLabelValue(std::string& out, std::string_view value) {
    out.push_back('"');
    for (std::size_t at = 0; at < value.size();) {
        const auto byte = static_cast<unsigned char>(value[at]);
        if (byte < 0x80) {
            switch (byte) {
                case '\\': out.append("\\\\"); break;
                case '"': out.append("\\\""); break;
                case '\n': out.append("\\n"); break;
                default: out.push_back(static_cast<char>(byte));
            }
            ++at;
            continue;
        }
        const text::Decoded decoded = text::decodeUtf8(value, at);
        if (decoded.valid) {
            out.append(value.substr(at, decoded.length));
        } else {
            text::appendUtf8(out, U'\uFFFD');
        }
        at += decoded.length;
    }
    out.push_back('"');
}

std::string renderMetrics(std::span<const DeviceMetrics> devices, const poll::PollStats::Totals& polls) {
    std::string out;
    out.reserve(1024 + devices.size() * 2048);

    constexpr std::string_view up = "corvane_device_up";
    header(out, up, "gauge", "1 se a mineradora responde ao agente, 0 se não.");
    for (const DeviceMetrics& device : devices) {
        const std::string_view make = device.snapshot ? std::string_view(device.snapshot->make) : "";
        const std::string_view model =
            device.snapshot && device.snapshot->model ? std::string_view(*device.snapshot->model) : "";
        sample(out, up, {{"device", device.id}, {"make", make}, {"model", model}},
               static_cast<std::int64_t>(device.online ? 1 : 0));
    }
    deviceGauge(out, devices, "corvane_device_hashrate_hashes_per_second",
                "Taxa de hash mais recente, em hashes por segundo.", &miners::Snapshot::hashrate);
    deviceGauge(out, devices, "corvane_device_expected_hashrate_hashes_per_second",
                "Taxa de hash que o firmware declara como esperada, em hashes por segundo.",
                &miners::Snapshot::hashrateExpected);
    temperatures(out, devices);
    fans(out, devices);
    shares(out, devices);
    hardwareErrors(out, devices);
    deviceGauge(out, devices, "corvane_device_uptime_seconds", "Tempo desde a partida da mineradora, em segundos.",
                &miners::Snapshot::uptimeSeconds);
    deviceGauge(out, devices, "corvane_device_power_watts", "Potência consumida, em watts.",
                &miners::Snapshot::powerWatts);
    efficiency(out, devices);
    pools(out, devices);
    alerts(out, devices);
    // For the alerting rules of docs/prometheus/corvane-rules.yml.
    offline(out, devices);
    fansFitted(out, devices);
    poolsActive(out, devices);

    pollDurations(out, polls);
    pollCounts(out, polls);
    return out;
}

}  // namespace corvane::monitor::web
