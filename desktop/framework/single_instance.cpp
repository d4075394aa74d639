#include "desktop/framework/single_instance.hpp"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "util/json_text.hpp"

namespace halvane::framework {

struct SingleInstance::Impl {
  GSocketService* service = nullptr;
  std::function<void(Launch)> callback;
};

namespace {

// A launch message is one line of JSON; nothing legitimate comes near this.
constexpr std::size_t max_message = 1u << 20;

bool same_user(GSocketConnection* connection) {
  GError* error = nullptr;
  GCredentials* creds = g_socket_get_credentials(g_socket_connection_get_socket(connection), &error);
  if (!creds) {
    if (error) g_error_free(error);
    return false;
  }
  uid_t uid = g_credentials_get_unix_user(creds, nullptr);
  g_object_unref(creds);
  return uid == getuid();
}

GSocketAddress* socket_address(const std::string& name) {
  return g_unix_socket_address_new_with_type(name.c_str(), static_cast<gint>(name.size()),
                                             G_UNIX_SOCKET_ADDRESS_ABSTRACT);
}

struct Reading {
  SingleInstance::Impl* impl;
  GSocketConnection* connection;
  GDataInputStream* input;
};

void line_read(GObject*, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Reading*>(data);
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(r->input, result, &length, nullptr);
  if (line && length <= max_message && r->impl && r->impl->callback) {
    Launch launch;
    try {
      auto m = halvane::json::parse(line);
      if (m.is_discarded()) throw std::runtime_error("unreadable launch message");
      for (const auto& a : m.at("args")) launch.args.push_back(a.get<std::string>());
      launch.cwd = m.at("cwd").get<std::string>();
      r->impl->callback(std::move(launch));
    } catch (const std::exception&) {
      // A message we cannot read still means "someone started us again".
      r->impl->callback(Launch{});
    }
  }
  g_free(line);
  g_object_unref(r->input);
  g_object_unref(r->connection);
  delete r;
}

gboolean incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  // The abstract namespace is shared by every user of the machine: only our
  // own user may bring the window forward.
  if (!same_user(connection)) return TRUE;
  auto* r = new Reading{static_cast<SingleInstance::Impl*>(data), G_SOCKET_CONNECTION(g_object_ref(connection)),
                        g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))};
  g_data_input_stream_read_line_async(r->input, G_PRIORITY_DEFAULT, nullptr, line_read, r);
  return TRUE;
}

enum class HandOff { done, nobody, stranger };

HandOff hand_off(GSocketAddress* address, const Launch& launch) {
  GSocketClient* client = g_socket_client_new();
  GSocketConnection* connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
  g_object_unref(client);
  if (!connection) return HandOff::nobody;
  if (!same_user(connection)) {
    g_object_unref(connection);
    return HandOff::stranger;
  }
  nlohmann::json m = {{"args", launch.args}, {"cwd", launch.cwd}};
  std::string line = m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  g_object_unref(connection);
  return HandOff::done;
}

}  // namespace

std::string instance_socket_name(const std::string& identifier) {
  return identifier + "." + std::to_string(getuid()) + ".instance";
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  if (impl_->service) {
    g_socket_service_stop(impl_->service);
    g_socket_listener_close(G_SOCKET_LISTENER(impl_->service));
    g_signal_handlers_disconnect_by_data(impl_->service, impl_.get());
    g_object_unref(impl_->service);
  }
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& identifier, const Launch& launch) {
  auto impl = std::make_unique<Impl>();
  GSocketAddress* address = socket_address(instance_socket_name(identifier));
  // A holder that is just ending lets go of the name between our attempts.
  for (int attempt = 0; attempt < 5; ++attempt) {
    GSocketService* service = g_socket_service_new();
    GError* error = nullptr;
    if (g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
      impl->service = service;
      g_signal_connect(service, "incoming", G_CALLBACK(incoming), impl.get());
      g_socket_service_start(service);
      g_object_unref(address);
      return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    }
    g_object_unref(service);
    bool in_use = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE);
    std::string text = error->message;
    g_error_free(error);
    if (!in_use) {
      std::cerr << "single instance not checked: " << text << "\n";
      break;
    }
    HandOff h = hand_off(address, launch);
    if (h == HandOff::done) {
      g_object_unref(address);
      return nullptr;
    }
    if (h == HandOff::stranger) {
      std::cerr << "single instance not checked: another user holds its name\n";
      break;
    }
  }
  g_object_unref(address);
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

void SingleInstance::on_second_launch(std::function<void(Launch)> callback) { impl_->callback = std::move(callback); }

bool SingleInstance::holds_name() const { return impl_->service != nullptr; }

}  // namespace halvane::framework
