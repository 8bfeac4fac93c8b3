#pragma once
// RTKLIB's sample stations 0759 (rover) and 3040 (base), cut to short windows by the tests, and runs
// of Debian's rnx2rtkp with an options file equivalent to the driver's records.
#include <kestrivon/parsers/solution.hpp>
#include <kestrivon/processing/options.hpp>


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace kestrivon::processing::test_support {

inline std::filesystem::path sample_rinex(const std::string& name) {
  const char* root = std::getenv("KESTRIVON_TEST_DATA");
  return std::filesystem::path(root ? root : "") / "rinex" / name;
}

// The lines of a RINEX 2 observation file of 2 April 2005 (the samples hold its first hour) with the
// epochs from minute `first` of the day up to (not including) minute `end`, the header kept.
// `header_edit` may rewrite header lines.
inline std::string cut_observations(const std::filesystem::path& source, int first, int end,
                                    std::string (*header_edit)(const std::string&) = nullptr) {
  std::ifstream in(source, std::ios::binary);
  std::ostringstream out;
  bool header = true;
  bool keep = false;
  for (std::string line; std::getline(in, line);) {
    if (header) {
      if (line.find("END OF HEADER") != std::string::npos) header = false;
      out << (header_edit ? header_edit(line) : line) << '\n';
      continue;
    }
    if (line.rfind(" 05  4  2", 0) == 0 && line.size() > 14) {
      const int minute = std::stoi(line.substr(9, 3)) * 60 + std::stoi(line.substr(12, 3));
      keep = minute >= first && minute < end;
    }
    if (keep) out << line << '\n';
  }
  return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// How rnx2rtkp is told where the base is: its header, an ECEF position, or the average of single solutions.
struct ReferenceBase {
  std::string postype = "rinexhead";  // "rinexhead", "xyz" or "single"
  Ecef position;                      // for "xyz"
  double antenna_up = 0.0;
};

// The driver's option records written as an rnx2rtkp options file.
inline std::string rnx2rtkp_options(const ProcessingOptions& options, const ReferenceBase& base) {
  int navsys = 0;
  for (GnssSystem system : options.systems) {
    static constexpr int bits[] = {0x01, 0x04, 0x08, 0x20, 0x10, 0x40};
    navsys |= bits[static_cast<int>(system)];
  }
  static constexpr const char* soltypes[] = {"forward", "backward", "combined"};
  static constexpr const char* frequencies[] = {"l1", "l1+2", "l1+2+3"};
  std::ostringstream o;
  o.precision(17);
  o << "pos1-posmode=kinematic\n"
    << "pos1-frequency=" << frequencies[static_cast<int>(options.frequency_mode)] << "\n"
    << "pos1-soltype=" << soltypes[static_cast<int>(options.filter_type)] << "\n"
    << "pos1-elmask=" << options.elevation_mask << "\n"
    << "pos1-dynamics=off\npos1-tidecorr=off\npos1-ionoopt=brdc\npos1-tropopt=saas\npos1-sateph=brdc\n"
    << "pos1-navsys=" << navsys << "\n"
    << "pos2-armode=fix-and-hold\n"
    << "pos2-gloarmode=" << (options.glonass_ar == GlonassArMode::Off ? "off" : "on") << "\n"
    << "pos2-bdsarmode=on\npos2-arthres=3\npos2-arthres1=0.9999\npos2-arthres2=0.25\npos2-arthres3=0.1\n"
    << "pos2-arthres4=0.05\npos2-arlockcnt=0\npos2-arelmask=0\npos2-arminfix=10\npos2-armaxiter=1\n"
    << "pos2-elmaskhold=0\npos2-aroutcnt=5\npos2-maxage=30\npos2-syncsol=off\npos2-slipthres=0.05\n"
    << "pos2-rejionno=30\npos2-rejgdop=30\npos2-niter=1\n"
    << "out-solformat=llh\nout-outhead=on\nout-outopt=on\nout-outvel=off\nout-timesys=gpst\n"
    << "out-timeform=tow\nout-timendec=3\nout-degform=deg\nout-outsingle=off\nout-maxsolstd=0\n"
    << "out-height=ellipsoidal\nout-geoid=internal\nout-solstatic=all\nout-outstat=off\n"
    << "stats-eratio1=100\nstats-eratio2=100\nstats-errphase=0.003\nstats-errphaseel=0.003\n"
    << "stats-errphasebl=0\nstats-errdoppler=1\nstats-stdbias=30\nstats-stdiono=0.03\nstats-stdtrop=0.3\n"
    << "stats-prnaccelh=3\nstats-prnaccelv=1\nstats-prnbias=0.0001\nstats-prniono=0.001\n"
    << "stats-prntrop=0.0001\nstats-prnpos=0\nstats-clkstab=0\n"
    << "ant1-postype=llh\nant1-anttype=\nant1-antdele=0\nant1-antdeln=0\nant1-antdelu=0\n"
    << "ant2-postype=" << base.postype << "\n";
  if (base.postype == "xyz") {
    o << "ant2-pos1=" << base.position.x << "\nant2-pos2=" << base.position.y << "\nant2-pos3=" << base.position.z
      << "\n";
  }
  o << "ant2-anttype=\nant2-antdele=0\nant2-antdeln=0\nant2-antdelu=" << base.antenna_up << "\n"
    << "ant2-maxaveep=0\nant2-initrst=on\nmisc-timeinterp=on\n";
  return o.str();
}

// rnx2rtkp over the files with the options; the solution epochs, or nothing when it failed. Its options
// and solution are written into `folder` as `name`.conf and `name`.pos.
inline std::optional<std::vector<parsers::SolutionEpoch>> run_rnx2rtkp(
    const std::filesystem::path& folder, const ProcessingOptions& options, const ReferenceBase& base,
    const std::vector<std::filesystem::path>& inputs, const std::string& name = "reference") {
  const auto conf = folder / (name + ".conf");
  const auto out = folder / (name + ".pos");
  write_file(conf, rnx2rtkp_options(options, base));
  std::string command = "rnx2rtkp -k '" + conf.string() + "' -o '" + out.string() + "'";
  for (const auto& input : inputs) command += " '" + input.string() + "'";
  command += " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  auto epochs = parsers::read_solution_file(out);
  if (!epochs) return std::nullopt;
  return std::move(*epochs);
}

}  // namespace kestrivon::processing::test_support
