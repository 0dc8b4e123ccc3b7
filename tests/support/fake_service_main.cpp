// The substitute service as a program, for the end-to-end tests and benchmarks.
//
//   lv_fake_service [--https-port N] [--http-port N] [--control-port N] [--static DIR]
//                   [--host NAME]... [--ca-out FILE] [--token TEXT] [--chunk-size N]
//                   [--available-bytes N] [--page-size N] [--designs FILE]
//
// When both servers listen it prints one JSON line on standard output:
//   {"https":"https://127.0.0.1:PORT","http":"http://127.0.0.1:PORT","control":"http://127.0.0.1:PORT"}
// and runs until SIGINT or SIGTERM, then stops cleanly and exits 0.
//
// --designs names a JSON array of designs for the USB listing:
//   [{"fileId":"f1","name":"Rose.pes","designer":"D","project":"P","folder":"","path":"/x/Rose.pes",
//     "collections":["c1"]}]
//
// The control server (127.0.0.1, plain http) lets a test drive the service:
//   POST /script     {"endpoint":"tickets","target":"","faults":[{"kind":"status","status":500},null]}
//                    kinds: status, reply, malformed_json, drop, hang, stall, cut, wrong_etag;
//                    fields: status, body, contentType, afterBytes
//   POST /clear      clears the faults
//   POST /release    ends stalled answers
//   POST /token      {"token":"..."}
//   POST /settings   any of {"availableBytes":N or null,"chunkSize":N,"ticketsPerReply":N,"pageSize":N}
//   GET  /requests   the request log as a JSON array
//   GET  /jobs       the jobs with their files (without the stored objects)
#include <httplib.h>
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_service.hpp"

namespace {

using lv::test::Endpoint;
using lv::test::Fault;
using nlohmann::json;

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "lv_fake_service: " << why << "\n";
  std::exit(2);
}

std::uint64_t number(const std::string& s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) usage("not a number: " + s);
  return v;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<Fault> fault_from_json(const json& j) {
  if (j.is_null()) return std::nullopt;
  const std::string kind = j.value("kind", "status");
  const int status = j.value("status", 500);
  const std::string body = j.value("body", "");
  const auto after = j.value("afterBytes", std::size_t{0});
  if (kind == "status") return Fault::with_status(status, body);
  if (kind == "reply") return Fault::reply(status, body, j.value("contentType", "application/json"));
  if (kind == "malformed_json") return Fault::malformed_json();
  if (kind == "drop") return Fault::drop();
  if (kind == "hang") return Fault::hang();
  if (kind == "stall") return Fault::stall(after);
  if (kind == "cut") return Fault::cut(after);
  if (kind == "wrong_etag") return Fault::wrong_etag();
  throw std::invalid_argument("unknown fault kind " + kind);
}

json request_json(const lv::test::RecordedRequest& r) {
  json headers = json::array();
  for (const auto& [k, v] : r.headers) headers.push_back({k, v});
  return {{"endpoint", std::string(lv::test::endpoint_name(r.endpoint))},
          {"https", r.https},
          {"method", r.method},
          {"path", r.path},
          {"target", r.target},
          {"headers", headers},
          {"body", r.body},
          {"bodySize", r.body_size}};
}

json jobs_json(const lv::test::FakeService& service) {
  json out = json::array();
  for (const auto& job : service.jobs()) {
    json files = json::array();
    for (const auto& f : job.files)
      files.push_back({{"idx", f.idx},
                       {"relPath", f.rel_path},
                       {"sha256", f.sha256},
                       {"size", f.size},
                       {"state", f.state},
                       {"check", f.check},
                       {"puts", f.puts},
                       {"etag", f.etag}});
    out.push_back({{"jobId", job.job_id},
                   {"clientJobId", job.client_job_id},
                   {"rootName", job.root_name},
                   {"chunkSize", job.chunk_size},
                   {"registrations", job.registrations},
                   {"files", files}});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  lv::test::FakeServiceOptions opt;
  std::string ca_out;
  std::string designs_file;
  int control_port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value after " + a);
      return argv[++i];
    };
    if (a == "--https-port")
      opt.https_port = static_cast<int>(number(value()));
    else if (a == "--http-port")
      opt.http_port = static_cast<int>(number(value()));
    else if (a == "--control-port")
      control_port = static_cast<int>(number(value()));
    else if (a == "--static")
      opt.static_dir = value();
    else if (a == "--host")
      opt.host_names.push_back(value());
    else if (a == "--ca-out")
      ca_out = value();
    else if (a == "--token")
      opt.token = value();
    else if (a == "--chunk-size")
      opt.chunk_size = number(value());
    else if (a == "--available-bytes")
      opt.available_bytes = number(value());
    else if (a == "--page-size")
      opt.usb_page_size = number(value());
    else if (a == "--designs")
      designs_file = value();
    else
      usage("unknown option " + a);
  }

  // The connection threads share as many allocator arenas as there are cores. With an arena of
  // its own for each of them, memory one frees is never reused by another and every arena grows
  // and shrinks apart: with sixteen uploads at once the service spent a fifth more CPU time on
  // page faults and heap growth than with eight.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));

  // Signals are taken by sigwait below; threads started from here on inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    lv::test::FakeService service(opt);
    if (!designs_file.empty()) {
      for (const json& d : json::parse(read_all(designs_file))) {
        lv::test::Design design;
        design.file_id = d.at("fileId");
        design.name = d.at("name");
        design.designer = d.value("designer", "");
        design.project = d.value("project", "");
        design.folder = d.value("folder", "");
        design.content = read_all(d.at("path"));
        design.collections = d.value("collections", std::vector<std::string>{});
        service.add_design(std::move(design));
      }
    }
    if (!ca_out.empty()) {
      std::ofstream out(ca_out, std::ios::binary);
      out << service.ca_pem();
      if (!out) usage("cannot write " + ca_out);
    }

    httplib::Server control;
    auto guarded = [](auto fn) {
      return [fn](const httplib::Request& req, httplib::Response& res) {
        try {
          fn(req, res);
        } catch (const std::exception& e) {
          res.status = 400;
          res.set_content(json{{"error", e.what()}}.dump(), "application/json");
        }
      };
    };
    control.Post("/script", guarded([&](const httplib::Request& req, httplib::Response& res) {
                   const json j = json::parse(req.body);
                   const auto endpoint = lv::test::endpoint_from_name(j.at("endpoint").get<std::string>());
                   if (!endpoint) throw std::invalid_argument("unknown endpoint");
                   std::vector<std::optional<Fault>> seq;
                   for (const json& f : j.at("faults")) seq.push_back(fault_from_json(f));
                   service.script(*endpoint, std::move(seq), j.value("target", ""));
                   res.set_content("{}", "application/json");
                 }));
    control.Post("/clear", guarded([&](const httplib::Request&, httplib::Response& res) {
                   service.clear_faults();
                   res.set_content("{}", "application/json");
                 }));
    control.Post("/release", guarded([&](const httplib::Request&, httplib::Response& res) {
                   service.release_stalls();
                   res.set_content("{}", "application/json");
                 }));
    control.Post("/token", guarded([&](const httplib::Request& req, httplib::Response& res) {
                   service.set_token(json::parse(req.body).at("token"));
                   res.set_content("{}", "application/json");
                 }));
    control.Post(
        "/settings", guarded([&](const httplib::Request& req, httplib::Response& res) {
          const json j = json::parse(req.body);
          if (j.contains("availableBytes"))
            service.set_available_bytes(j["availableBytes"].is_null()
                                            ? std::nullopt
                                            : std::optional(j["availableBytes"].get<std::uint64_t>()));
          if (j.contains("chunkSize")) service.set_chunk_size(j["chunkSize"].get<std::uint64_t>());
          if (j.contains("ticketsPerReply"))
            service.set_tickets_per_reply(j["ticketsPerReply"].get<std::size_t>());
          if (j.contains("pageSize")) service.set_usb_page_size(j["pageSize"].get<std::size_t>());
          res.set_content("{}", "application/json");
        }));
    control.Get("/requests", guarded([&](const httplib::Request&, httplib::Response& res) {
                  json out = json::array();
                  for (const auto& r : service.requests()) out.push_back(request_json(r));
                  res.set_content(out.dump(), "application/json");
                }));
    control.Get("/jobs", guarded([&](const httplib::Request&, httplib::Response& res) {
                  res.set_content(jobs_json(service).dump(), "application/json");
                }));
    const int cport = control_port == 0
                          ? control.bind_to_any_port("127.0.0.1")
                          : (control.bind_to_port("127.0.0.1", control_port) ? control_port : -1);
    if (cport <= 0) usage("cannot bind the control port");
    std::thread control_thread([&] { control.listen_after_bind(); });

    std::cout << json{{"https", service.https_url()},
                      {"http", service.http_url()},
                      {"control", "http://127.0.0.1:" + std::to_string(cport)}}
                     .dump()
              << std::endl;

    int sig = 0;
    sigwait(&stop_signals, &sig);
    control.stop();
    lv::test::shutdown_connections(cport);
    control_thread.join();
    service.stop();
  } catch (const std::exception& e) {
    std::cerr << "lv_fake_service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
