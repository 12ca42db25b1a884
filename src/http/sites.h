#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "http/message.h"

namespace nexadel::http {

// Serves one file of a site folder ("private" or "public" under the sites
// folder) for the rest of a URL path: GET and HEAD only; the folder is made when
// missing; a path that leaves the folder, a folder or a missing file gives 404.
void ServeSiteFile(const Request& request, ResponseWriter& response, const std::filesystem::path& sites_directory,
                   std::string_view folder, std::string_view rest);

// A site on the loopback address: the paths under `prefix` ("/private/") from
// the folder `folder` ("private"). Requests whose Host is not a loopback name get 404.
class SiteHandler final : public Handler {
 public:
  SiteHandler(std::filesystem::path sites_directory, std::string folder, std::string prefix)
      : sites_directory_(std::move(sites_directory)), folder_(std::move(folder)), prefix_(std::move(prefix)) {}

  std::size_t BodyLimit(const Request&) const override { return 0; }
  bool MayBlock(const Request&) const override { return true; }
  void Serve(Request& request, ResponseWriter& response) override;

 private:
  const std::filesystem::path sites_directory_;
  const std::string folder_;
  const std::string prefix_;
};

}  // namespace nexadel::http
