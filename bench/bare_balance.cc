// The floor for `pix balance`: a bare gRPC client that makes the same one
// Balances call on the same backend and prints the amount, nothing else.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <string>

#include "kelu.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare_balance HOST:PORT JWT\n");
    return 2;
  }
  auto channel = grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials());
  auto stub = kelu::Mobile::NewStub(channel);
  grpc::ClientContext context;
  context.AddMetadata("auth-user", argv[2]);
  kelu::BalancesRequest request;
  kelu::BalancesResponse response;
  grpc::Status status = stub->Balances(&context, request, &response);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.error_message().c_str());
    return 1;
  }
  std::printf("%lld\n", static_cast<long long>(response.available_cents()));
  return 0;
}
