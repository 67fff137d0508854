/*
 * Assembles the application context from constant data and the caller's asset provider, either on
 * the calling thread or on a short-lived one with a larger stack. The threaded path hands a
 * BuilderJob to run_builder, which moves the provider out and puts the result back for the caller
 * to read after the join.
 */
#include "context/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "common/result.hpp"
#include "context/icons.hpp"

namespace context {

namespace {

constexpr std::size_t kBuilderStack = 8 * 1024 * 1024;

// Lives on the stack of build_on_large_stack, so the join must come before that function reads the
// outcome or returns.
struct BuilderJob {
  AssetProvider assets;
  std::optional<Context> result;
  bool panicked = false;
};

void* run_builder(void* arg) {
  auto* job = static_cast<BuilderJob*>(arg);
  pthread_setname_np(pthread_self(), "qvx-context");
  // An exception leaving a thread's start function would terminate the process, so it is turned
  // into a flag that the caller checks.
  try {
    job->result.emplace(build(std::move(job->assets)));
  } catch (const std::exception& e) {
    std::cerr << "application context builder failed: " << e.what() << '\n';
    job->panicked = true;
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

}  // namespace

Context build(AssetProvider assets) {
  Context ctx;
  ctx.config = app_config();
  ctx.assets = std::move(assets);
  ctx.package = package_info();
  ctx.default_window_icon = Image{.width = icons::kWindowIconSize,
                                  .height = icons::kWindowIconSize,
                                  .rgba = icons::window_rgba()};
  auto manifests = permission_manifests();
  // Resolving must come before the next line, which moves the manifests into the Authority and
  // leaves this table without its contents.
  auto access = resolve_access(manifests);
  ctx.authority = std::make_shared<const Authority>(std::move(manifests), std::move(access));
  return ctx;
}

Context build_on_large_stack(AssetProvider assets) {
  BuilderJob job{.assets = std::move(assets), .result = {}, .panicked = false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kBuilderStack);
  pthread_t thread;
  // pthread_create returns its error code instead of setting errno, so rc is what the message
  // below is made from.
  const int rc = pthread_create(&thread, &attr, run_builder, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << common::os_error(rc) << '\n';
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (job.panicked || !job.result) {
    std::cerr << "creating the generated application context failed\n";
    std::exit(101);
  }
  return std::move(*job.result);
}

}  // namespace context
