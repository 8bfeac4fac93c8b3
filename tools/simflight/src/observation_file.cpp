/*
 * Writes RINEX 3.04 observation files. create() fills RTKLIB's rnxopt_t from the header, renders
 * the header text with RTKLIB's outrnxobsh, opens the file and writes that text. write_epoch()
 * then formats each epoch itself in the same layout, using the observation types kept in opt_, and
 * close() reports any write error. Calls go create, write_epoch as often as needed, then close;
 * the file owns its FILE*, a move hands it on, and the destructor closes it only if close() was
 * not called.
 */
#include <charconv>
#include <cstring>
#include <memory>

#include "observation_file.hpp"
#include "rinex_text.hpp"

namespace kestrivon::simflight {
namespace {

// Observation types per constellation in RTKLIB's order of systems (GPS, GLO, GAL, QZS, SBS, BDS, IRN).
struct SystemSignals {
  // The system's row in rnxopt_t's per-system tobs and nobs arrays.
  int index;
  char letter;
  int sys;
  std::array<const char*, 2> bands;  // band and attribute of the two frequencies
};
// Only these four systems get observation types; write_epoch skips observations of any other.
constexpr SystemSignals kSignals[] = {
    {0, 'G', SYS_GPS, {"1C", "2W"}},
    {1, 'R', SYS_GLO, {"1C", "2C"}},
    {2, 'E', SYS_GAL, {"1C", "7Q"}},
    {5, 'C', SYS_CMP, {"2I", "7I"}},
};

// snprintf cuts the text to the field's size and always ends it with a NUL.
void copy_text(char* field, std::size_t size, const std::string& text) { std::snprintf(field, size, "%s", text.c_str()); }

std::unique_ptr<rnxopt_t> make_options(const ObservationHeader& header) {
  auto opt = std::make_unique<rnxopt_t>();
  *opt = rnxopt_t{};
  // RINEX version 3.04.
  opt->rnxver = 304;
  opt->obstype = OBSTYPE_PR | OBSTYPE_CP | OBSTYPE_SNR | (header.doppler ? OBSTYPE_DOP : 0);
  opt->tint = header.interval;
  opt->tstart = header.first;
  opt->tend = header.last;
  copy_text(opt->prog, sizeof opt->prog, kProgramName);
  copy_text(opt->runby, sizeof opt->runby, kRunBy);
  copy_text(opt->marker, sizeof opt->marker, header.marker);
  copy_text(opt->markertype, sizeof opt->markertype, header.marker_type);
  copy_text(opt->name[0], sizeof opt->name[0], "SIMULATION");
  copy_text(opt->name[1], sizeof opt->name[1], kRunBy);
  copy_text(opt->rec[0], sizeof opt->rec[0], "1");
  copy_text(opt->rec[1], sizeof opt->rec[1], header.receiver);
  copy_text(opt->rec[2], sizeof opt->rec[2], "1.0");
  copy_text(opt->ant[0], sizeof opt->ant[0], "1");
  copy_text(opt->ant[1], sizeof opt->ant[1], header.antenna);
  for (int i = 0; i < 3; ++i) {
    opt->apppos[i] = header.approx_position[i];
    opt->antdel[i] = header.antenna_delta[i];
  }
  for (auto& mask : opt->mask) {
    // Each mask is all '1' up to its last byte, which ends it.
    std::memset(mask, '1', sizeof mask - 1);
    mask[sizeof mask - 1] = '\0';
  }
  for (const SystemSignals& s : kSignals) {
    if (header.systems.find(s.letter) == std::string::npos) continue;
    opt->navsys |= s.sys;
    int n = 0;
    for (const char* band : s.bands) {
      for (char type : {'C', 'L', 'D', 'S'}) {
        if (type == 'D' && !header.doppler) continue;
        // Types go C, L, D, S per frequency: GPS with Doppler gets C1C L1C D1C S1C C2W L2W D2W
        // S2W, n = 8, and 6 without; each three-letter code fits the 4 bytes given.
        std::snprintf(opt->tobs[s.index][n++], 4, "%c%s", type, band);
      }
    }
    opt->nobs[s.index] = n;
  }
  return opt;
}

}  // namespace

ObservationFile::ObservationFile(FILE* fp, std::filesystem::path path) : fp_(fp), path_(std::move(path)) {}

ObservationFile::ObservationFile(ObservationFile&& other) noexcept
    : fp_(other.fp_), path_(std::move(other.path_)), opt_(std::move(other.opt_)) {
  // The moved-from file closes nothing.
  other.fp_ = nullptr;
}

ObservationFile::~ObservationFile() {
  if (fp_ != nullptr) std::fclose(fp_);
}

std::expected<ObservationFile, std::string> ObservationFile::create(const std::filesystem::path& path,
                                                                    const ObservationHeader& header,
                                                                    const Navigation& nav) {
  auto opt = make_options(header);

  // The header writer takes GLONASS frequency channels from a table indexed by slot.
  auto channels = std::make_unique<nav_t>();
  *channels = nav_t{};
  // The slot table is only read by the header writer; slots and channels outlive that call and go
  // when create returns.
  std::vector<geph_t> slots(MAXPRNGLO);
  channels->geph = slots.data();
  const nav_t& src = nav.get();
  for (int i = 0; i < src.ng; ++i) {
    int prn = 0;
    if (satsys(src.geph[i].sat, &prn) == SYS_GLO && prn >= 1 && prn <= MAXPRNGLO) {
      // glo_fcn holds the channel plus 8, as RTKLIB's navigation data does.
      channels->glo_fcn[prn - 1] = src.geph[i].frq + 8;
    }
  }
  // The header is made as text first; the fwrite's result is not checked here, and an error on the
  // stream is reported by close().
  const std::string text = rinex_text([&](FILE* fp) { outrnxobsh(fp, opt.get(), channels.get()); }, header.first);

  FILE* fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr) return std::unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
  ObservationFile file(fp, path);
  // The options stay with the file because write_epoch uses their types.
  file.opt_ = std::move(opt);
  std::fwrite(text.data(), 1, text.size(), fp);
  return file;
}

// One observation field as RTKLIB's writer makes it (F14.3, loss-of-lock digit, blank strength),
// formatted without printf: the body of a long flight is millions of fields.
void append_field(std::string& line, double value, int lli) {
  char field[16];
  // Zero and magnitudes of 1e9 or more give a blank field, as does a value wider than 14
  // characters.
  if (value == 0.0 || value <= -1e9 || value >= 1e9) {
    line.append(14, ' ');
  } else {
    // Example: 20123456.789 is 12 characters, so two spaces lead it.
    const auto [end, ec] = std::to_chars(field, field + sizeof field, value, std::chars_format::fixed, 3);
    const auto length = static_cast<std::size_t>(end - field);
    if (ec != std::errc{} || length > 14) {
      line.append(14, ' ');
    } else {
      line.append(14 - length, ' ');
      line.append(field, length);
    }
  }
  // A negative lli, used for code, Doppler and strength, gives no flag; otherwise only the slip,
  // half-cycle and BOC bits are kept and printed as a digit, with 0 shown blank.
  const int flag = lli < 0 ? 0 : (lli & (LLI_SLIP | LLI_HALFC | LLI_BOCTRK));
  line.push_back(flag != 0 ? static_cast<char>('0' + flag) : ' ');
  line.push_back(' ');
}

void ObservationFile::write_epoch(const std::vector<obsd_t>& observations) {
  // An empty epoch writes nothing, not even its epoch line.
  if (observations.empty()) return;
  double ep[6];
  time2epoch(observations.front().time, ep);
  char head[64];
  // Epoch flag 0 and the number of observations.
  std::snprintf(head, sizeof head, "> %04.0f %02.0f %02.0f %02.0f %02.0f %010.7f  %d%3d%21s\n", ep[0], ep[1], ep[2], ep[3],
                ep[4], ep[5], 0, static_cast<int>(observations.size()), "");
  std::string text = head;
  for (const obsd_t& obs : observations) {
    const int sys = satsys(obs.sat, nullptr);
    const SystemSignals* signals = nullptr;
    for (const SystemSignals& s : kSignals) {
      if (s.sys == sys) signals = &s;
    }
    // Observations of systems left out of the header are skipped.
    if (signals == nullptr || !(opt_->navsys & sys)) continue;
    char id[8];
    satno2id(obs.sat, id);
    text.append(id);
    // For each header type, the band and attribute after its letter, such as "1C", are matched
    // against the observation's two codes; with no match the field is blank.
    for (int j = 0; j < opt_->nobs[signals->index]; ++j) {
      const char* type = opt_->tobs[signals->index][j];
      int f = -1;
      for (int k = 0; k < 2; ++k) {
        if (std::strcmp(code2obs(obs.code[k]), type + 1) == 0) f = k;
      }
      if (f < 0) {
        append_field(text, 0.0, -1);
        continue;
      }
      switch (type[0]) {
        case 'C': append_field(text, obs.P[f], -1); break;
        case 'L': append_field(text, obs.L[f], obs.LLI[f]); break;
        case 'D': append_field(text, obs.D[f], -1); break;
        // SNR is stored in units of SNR_UNIT and written in dB-Hz.
        case 'S': append_field(text, obs.SNR[f] * SNR_UNIT, -1); break;
      }
    }
    text.push_back('\n');
  }
  // One fwrite per epoch.
  std::fwrite(text.data(), 1, text.size(), fp_);
}

std::expected<void, std::string> ObservationFile::close() {
  // ferror is read before fclose because the stream cannot be asked afterwards; fp_ is cleared so
  // the destructor does not close it again.
  const bool failed = std::ferror(fp_) != 0;
  const bool closed = std::fclose(fp_) == 0;
  fp_ = nullptr;
  if (failed || !closed) return std::unexpected("cannot write " + path_.string());
  return {};
}

}  // namespace kestrivon::simflight
