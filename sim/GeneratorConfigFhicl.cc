/*
 * Builds a GeneratorConfig from a job's parameter set: it starts from the struct's defaults,
 * overwrites what the job sets and returns the result. Plain values go through two small readers,
 * while trigger classes, faults, problems and rate changes are translated from names, and an
 * unknown name there throws. The finished configuration then passes upper limits on what one event
 * may cost in time and memory. Lower bounds, the order of ranges and list lengths are not tested
 * here; they belong to check() in sim/GeneratorConfig.cc, so the limit tests must cope with values
 * that check() would refuse.
 */
#include "sim/GeneratorConfigFhicl.h"

#include "Data/V1495Fragment.hh"
#include "cetlib_except/exception.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorv::sim {

  namespace {

    constexpr char const* category = "DAQSimulator";

    // The current value serves as the default of the lookup, so an absent key leaves the field as
    // it was. A list that is present replaces the default list as a whole; it is not merged
    // element by element.
    template<class T>
    void read(fhicl::ParameterSet const& ps, std::string const& key, T& value)
    {
      value = ps.get<T>(key, value);
    }

    // An absent key keeps the default range. Only the number of values is tested here; a
    // decreasing pair such as [5, 2] gets through and is left to check().
    void read_range(fhicl::ParameterSet const& ps, std::string const& key, Range& value)
    {
      std::vector<double> v;
      if (!ps.get_if_present(key, v)) return;
      if (v.size() != 2)
        throw cet::exception(category) << key << " needs two values (low, high), not " << v.size();
      value = { v[0], v[1] };
    }

    // Trigger class names, as the trigger board's enumerators; "type_<n>" for the values
    // that name no class.
    int trigger_type_of(std::string const& name, char const* setting = "trigger_mix")
    {
      static std::vector<std::pair<std::string, int>> const names{
        { "tpc_high", V1495Fragment::tpc_high }, { "laser", V1495Fragment::laser },
        { "external", V1495Fragment::external }, { "pulser", V1495Fragment::pulser },
        { "random", V1495Fragment::random },     { "tpc_low", V1495Fragment::tpc_low },
        { "tpc", V1495Fragment::tpc },           { "veto_ls", V1495Fragment::veto_ls },
        { "veto_cw", V1495Fragment::veto_cw }
      };
      // The names are tried first. A numbered form is also accepted for a value that has a name,
      // so two spellings can mean the same class.
      for (auto const& [n, t] : names)
        if (n == name) return t;
      if (name.rfind("type_", 0) == 0) {
        std::string const digits = name.substr(5);
        // At most two characters, all of them digits, keep std::stoi from throwing on text or
        // overflow. So "type_7" and "type_07" both give 7, while "type_16" passes this test, fails
        // t < 16 and ends in the exception below.
        if (!digits.empty() && digits.size() <= 2 &&
            digits.find_first_not_of("0123456789") == std::string::npos) {
          int const t = std::stoi(digits);
          if (t < 16) return t;
        }
      }
      throw cet::exception(category) << setting << ": unknown trigger class \"" << name << "\"";
    }

    // One entry of problems: { kind: "noisy" channel: 7 from_event: 100 noise_rms: 6 }.
    ChannelProblem problem_from_pset(fhicl::ParameterSet const& ps)
    {
      using Kind = ChannelProblem::Kind;
      // Each kind's name comes with its enumerator and the settings that belong to it alone,
      // separated by single spaces. The key test below searches this text, so a new setting must
      // be added here as well as to the switch.
      static std::vector<std::pair<std::string, std::pair<Kind, char const*>>> const kinds{
        { "dead", { Kind::dead, "" } },
        { "noisy", { Kind::noisy, "noise_rms" } },
        { "baseline", { Kind::baseline, "offset_adc drift_adc_per_event" } },
        { "gain", { Kind::gain, "gain_scale" } },
        { "hot", { Kind::hot, "dark_rate_Hz" } }
      };
      auto const kind = ps.get<std::string>("kind");
      auto const it =
        std::find_if(kinds.begin(), kinds.end(), [&](auto const& k) { return k.first == kind; });
      if (it == kinds.end())
        throw cet::exception(category)
          << "problems: unknown kind \"" << kind << "\" (dead, noisy, baseline, gain or hot)";
      std::string const own = it->second.second;
      // Keys are checked before any is read, so a misspelled or misplaced setting stops the job
      // instead of leaving a default in force.
      for (auto const& key : ps.get_names()) {
        bool const common = key == "kind" || key == "channel" || key == "from_event";
        // The added spaces make the search match whole words: "noise" is not found in " noise_rms
        // ". The test for an empty key is needed because its two spaces would match the two spaces
        // that an empty list of settings turns into.
        bool const mine =
          !key.empty() && (" " + own + " ").find(" " + key + " ") != std::string::npos;
        if (!common && !mine)
          throw cet::exception(category)
            << "problems: \"" << key << "\" is not a setting of a " << kind << " channel"
            << (own.empty() ? std::string{} : " (it takes " + own + ")");
      }
      // Settings read without a default must be present, or the parameter set throws. The channel
      // is required for each kind, but whether it lies in range is left to check().
      ChannelProblem p;
      p.kind = it->second.first;
      p.channel = ps.get<int>("channel");
      p.from_event = ps.get<std::uint64_t>("from_event", 1);
      switch (p.kind) {
        case Kind::dead:
          break;
        case Kind::noisy:
          p.noise_rms = ps.get<double>("noise_rms");
          break;
        case Kind::baseline:
          // Either part of a baseline problem may be left out: a step alone, or a drift alone that
          // starts from no step.
          p.offset_adc = ps.get<double>("offset_adc", 0.);
          p.drift_adc_per_event = ps.get<double>("drift_adc_per_event", 0.);
          break;
        case Kind::gain:
          p.gain_scale = ps.get<double>("gain_scale");
          break;
        case Kind::hot:
          p.dark_rate_Hz = ps.get<double>("dark_rate_Hz");
          break;
      }
      return p;
    }

    // Limits of what one simulated event can hold: beyond them the generator would run for
    // hours or fill the memory before anything could fail. They lie well above what the
    // detector delivers (a V1720 channel holds 1.25 M samples, its 12 bits saturate long before
    // 1e5 photoelectrons in a channel).
    constexpr double max_record_length = 1250000; // samples per channel
    constexpr double max_photoelectrons = 2e6;    // in one event, S1 and S2 together
    constexpr double max_tdc_hits = 1e5;          // per TDC and event

    // Negative values pass, since only the upper side is limited. The unit is printed straight
    // after the limit, so it carries its own leading space, as in " samples".
    void at_most(double value, double limit, char const* name, char const* unit = "")
    {
      // This must come before the comparison: NaN > limit is false, so a NaN would otherwise pass
      // as within the limit.
      if (!std::isfinite(value))
        throw cet::exception(category) << name << " must be a finite number, not " << value;
      if (value > limit)
        throw cet::exception(category)
          << name << " " << value << " is beyond what the simulator can honour (at most " << limit
          << unit << ")";
    }

    void check_limits(GeneratorConfig const& c)
    {
      at_most(c.record_length, max_record_length, "record_length", " samples");
      // The loop holds pointers to the ranges, which avoids copying them. std::pair turns the key
      // names into char const*, so names of different lengths still give entries of one type.
      for (auto const& [range, name] : { std::pair{ &c.s1_pe_tpc, "s1_pe_range_tpc" },
                                         std::pair{ &c.s1_pe_tpc_low, "s1_pe_range_tpc_low" },
                                         std::pair{ &c.s1_pe_tpc_high, "s1_pe_range_tpc_high" } }) {
        // The low end is tested too, because the order of the pair has not been established yet.
        // With the defaults the largest product of S1 and ratio is 3000 * 60 = 180000, well within
        // the 2e6 allowed.
        at_most((*range)[0], max_photoelectrons, name, " photoelectrons");
        at_most((*range)[1], max_photoelectrons, name, " photoelectrons");
        // The S2 is the S1 times the ratio.
        at_most((*range)[1] * c.s2_s1_ratio[1], max_photoelectrons,
                (std::string{ name } + " times s2_s1_ratio_range").c_str(), " photoelectrons");
      }
      // The ratio is also limited by itself, because an S1 range ending at 0 would make the
      // products above 0 for a ratio of any finite size.
      at_most(c.s2_s1_ratio[1], max_photoelectrons, "s2_s1_ratio_range");
      at_most(c.laser_mean_pe * n_channels, max_photoelectrons, "laser_mean_pe times 40 channels",
              " photoelectrons");
      // Dark counts over the whole record of every channel.
      double const record_s =
        c.record_length / (c.sample_rate_MHz > 0 ? c.sample_rate_MHz * 1e6 : 1.0);
      // The limit shrinks as the record grows: 6000 samples at 250 MHz last 24 us, which over 40
      // channels allows about 2.1e9 Hz. The division above guards against a sample rate of 0. A
      // record length of 0 makes this limit infinite, so any finite rate passes and the length is
      // left to check().
      at_most(c.dark_rate_Hz, max_photoelectrons / (n_channels * record_s), "dark_rate_Hz", " Hz");
      // A problem belongs to one channel, so its limit is not divided by the number of channels.
      for (auto const& p : c.problems)
        at_most(p.dark_rate_Hz, max_photoelectrons / record_s, "problems: dark_rate_Hz", " Hz");
      at_most(c.tdc_noise_hits, max_tdc_hits, "tdc_noise_hits");
      at_most(c.tdc_burst_hits[0], max_tdc_hits, "tdc_burst_hits_range");
      at_most(c.tdc_burst_hits[1], max_tdc_hits, "tdc_burst_hits_range");
      // These take part in no event-size limit, so the bound of 1e12 mainly demands finite numbers
      // of a sane size. The absolute value is used because some are negative by design, such as
      // s1_start_ns at -200. The trigger rate meets a tighter limit after the loop.
      for (auto const& [value, name] : { std::pair{ c.trigger_rate_Hz, "trigger_rate_Hz" },
                                         std::pair{ c.dead_time_us, "dead_time_us" },
                                         std::pair{ c.baseline_mean, "baseline_mean" },
                                         std::pair{ c.baseline_spread, "baseline_spread" },
                                         std::pair{ c.noise_rms, "noise_rms" },
                                         std::pair{ c.pickup_amplitude, "pickup_amplitude" },
                                         std::pair{ c.pickup_MHz, "pickup_MHz" },
                                         std::pair{ c.spe_rise_ns, "spe_rise_ns" },
                                         std::pair{ c.spe_decay_ns, "spe_decay_ns" },
                                         std::pair{ c.s1_start_ns, "s1_start_ns" },
                                         std::pair{ c.s1_jitter_ns, "s1_jitter_ns" },
                                         std::pair{ c.singlet_ns, "singlet_ns" },
                                         std::pair{ c.triplet_ns, "triplet_ns" },
                                         std::pair{ c.s2_passage_us, "s2_passage_us" },
                                         std::pair{ c.s2_fast_ns, "s2_fast_ns" },
                                         std::pair{ c.s2_slow_us, "s2_slow_us" },
                                         std::pair{ c.s2_diffusion_us, "s2_diffusion_us" },
                                         std::pair{ c.laser_time_ns, "laser_time_ns" },
                                         std::pair{ c.laser_jitter_ns, "laser_jitter_ns" },
                                         std::pair{ c.tdc_burst_time_us, "tdc_burst_time_us" },
                                         std::pair{ c.tdc_burst_spread_us, "tdc_burst_spread_us" },
                                         std::pair{ c.tdc_pulse_width_ns, "tdc_pulse_width_ns" },
                                         std::pair{ c.drift_time_us[1], "drift_time_us_range" },
                                         std::pair{ c.spe_mean_range[1], "spe_mean_range" } })
        at_most(std::fabs(value), 1e12, name);
      // A trigger rate so high that the trigger clock could not tell triggers apart.
      at_most(c.trigger_rate_Hz, 1e8, "trigger_rate_Hz", " Hz");
    }

  } // namespace

  // A new field of GeneratorConfig needs a line here before a job can set it. Wrong types and
  // missing required settings throw from the parameter set itself.
  GeneratorConfig config_from_pset(fhicl::ParameterSet const& ps)
  {
    GeneratorConfig c;
    read(ps, "seed", c.seed);
    read(ps, "detector_seed", c.detector_seed);
    read(ps, "board_run", c.board_run);
    if (ps.has_key("trigger_mix")) {
      auto const mix = ps.get<fhicl::ParameterSet>("trigger_mix");
      // Giving trigger_mix replaces the whole default mix: classes that are not named get weight
      // 0, so { laser: 1 } leaves only laser triggers. An empty table leaves all weights at 0,
      // which check() refuses.
      c.trigger_mix.fill(0);
      for (auto const& name : mix.get_names())
        c.trigger_mix[trigger_type_of(name)] = mix.get<double>(name);
    }
    read(ps, "trigger_rate_Hz", c.trigger_rate_Hz);
    read(ps, "dead_time_us", c.dead_time_us);
    read(ps, "start_time_s", c.start_time_s);
    read(ps, "inhibit_20ns", c.inhibit_20ns);
    read(ps, "g2_gate_20ns", c.g2_gate_20ns);

    read(ps, "board_type", c.board_type);
    read(ps, "board_ids", c.board_ids);
    read(ps, "channel_masks", c.channel_masks);
    read(ps, "record_length", c.record_length);
    read(ps, "sample_rate_MHz", c.sample_rate_MHz);
    read(ps, "post_trigger", c.post_trigger);
    read(ps, "sample_bits", c.sample_bits);
    read(ps, "unhuff", c.unhuff);

    // Without this key the list stays empty, which selects a mean drawn per channel from
    // spe_mean_range.
    read(ps, "spe_mean", c.spe_mean);
    read_range(ps, "spe_mean_range", c.spe_mean_range);
    read(ps, "spe_sigma_fraction", c.spe_sigma_fraction);
    // The low-charge tail once drawn per photoelectron is now drawn per laser flash.
    if (ps.has_key("spe_exp_fraction"))
      throw cet::exception(category)
        << "spe_exp_fraction is no longer a parameter: photoelectron charges are Gaussian, and "
           "the low-charge component of laser pulses is laser_exp_fraction (per channel and "
           "flash)";
    read(ps, "baseline_mean", c.baseline_mean);
    read(ps, "baseline_spread", c.baseline_spread);
    read(ps, "noise_rms", c.noise_rms);
    read(ps, "pickup_amplitude", c.pickup_amplitude);
    read(ps, "pickup_MHz", c.pickup_MHz);
    read(ps, "dark_rate_Hz", c.dark_rate_Hz);
    read(ps, "tpc_channels", c.tpc_channels);
    read(ps, "spe_rise_ns", c.spe_rise_ns);
    read(ps, "spe_decay_ns", c.spe_decay_ns);

    read(ps, "s1_start_ns", c.s1_start_ns);
    read(ps, "s1_jitter_ns", c.s1_jitter_ns);
    // The keys of the S1 and f90 ranges differ from the field names. Messages here and in check()
    // use the keys, so a renamed key must be changed in both places.
    read_range(ps, "s1_pe_range_tpc", c.s1_pe_tpc);
    read_range(ps, "s1_pe_range_tpc_low", c.s1_pe_tpc_low);
    read_range(ps, "s1_pe_range_tpc_high", c.s1_pe_tpc_high);
    read(ps, "nr_fraction", c.nr_fraction);
    read_range(ps, "f90_er_range", c.f90_er);
    read_range(ps, "f90_nr_range", c.f90_nr);
    read(ps, "singlet_ns", c.singlet_ns);
    read(ps, "triplet_ns", c.triplet_ns);

    read_range(ps, "s2_s1_ratio_range", c.s2_s1_ratio);
    // If absent, the range stays {0, 0}, the value that asks for the automatic drift range.
    read_range(ps, "drift_time_us_range", c.drift_time_us);
    read(ps, "s2_passage_us", c.s2_passage_us);
    read(ps, "s2_fast_fraction", c.s2_fast_fraction);
    read(ps, "s2_fast_ns", c.s2_fast_ns);
    read(ps, "s2_slow_us", c.s2_slow_us);
    read(ps, "s2_diffusion_us", c.s2_diffusion_us);

    read(ps, "laser_mean_pe", c.laser_mean_pe);
    read(ps, "laser_time_ns", c.laser_time_ns);
    read(ps, "laser_jitter_ns", c.laser_jitter_ns);
    read(ps, "laser_exp_fraction", c.laser_exp_fraction);

    read(ps, "tdc_resolution_ps", c.tdc_resolution_ps);
    read(ps, "tdc_gate_ns", c.tdc_gate_ns);
    read(ps, "tdc_pre_trigger_ns", c.tdc_pre_trigger_ns);
    read(ps, "tdc_noise_hits", c.tdc_noise_hits);
    read_range(ps, "tdc_burst_hits_range", c.tdc_burst_hits);
    read(ps, "tdc_burst_time_us", c.tdc_burst_time_us);
    read(ps, "tdc_burst_spread_us", c.tdc_burst_spread_us);
    read(ps, "veto_coincidence_fraction", c.veto_coincidence_fraction);
    read(ps, "tdc_trailing_edges", c.tdc_trailing_edges);
    read(ps, "tdc_pulse_width_ns", c.tdc_pulse_width_ns);

    if (ps.has_key("faults")) {
      auto const f = ps.get<fhicl::ParameterSet>("faults");
      // Faults that are not named keep their rate of 0. The lookup goes through fault_kinds and
      // writes by pointer to member, so an entry added to that table can be configured without a
      // change here. Whether a rate is a probability is left to check().
      for (auto const& name : f.get_names()) {
        bool known = false;
        for (auto const& kind : fault_kinds)
          if (name == kind.name) {
            c.faults.*kind.rate = f.get<double>(name);
            known = true;
          }
        if (!known) throw cet::exception(category) << "faults: unknown fault \"" << name << "\"";
      }
    }
    // Entries are appended in the order given, and one channel may appear in several.
    if (ps.has_key("problems")) {
      for (auto const& p : ps.get<std::vector<fhicl::ParameterSet>>("problems"))
        c.problems.push_back(problem_from_pset(p));
    }
    if (ps.has_key("trigger_rate_changes")) {
      for (auto const& p : ps.get<std::vector<fhicl::ParameterSet>>("trigger_rate_changes")) {
        RateChange r;
        // The keys are checked first because from_event has a default: a misspelled one would
        // otherwise apply the change from event 1.
        for (auto const& key : p.get_names())
          if (key != "class" && key != "from_event" && key != "scale")
            throw cet::exception(category) << "trigger_rate_changes: unknown key \"" << key
                                           << "\" (class, from_event and scale are known)";
        // The class may be a name or "type_<n>", as in trigger_mix; the second argument only puts
        // the right setting into the error message.
        r.trigger_type = trigger_type_of(p.get<std::string>("class"), "trigger_rate_changes");
        r.from_event = p.get<std::uint64_t>("from_event", 1);
        r.scale = p.get<double>("scale");
        c.rate_changes.push_back(r);
      }
    }
    // This has to follow all the reads, because several limits combine settings from different
    // groups, such as the S1 ranges with the S2 ratio, or the record length with the sample rate
    // and the dark rates of problems.
    check_limits(c);
    return c;
  }

} // namespace zorv::sim
