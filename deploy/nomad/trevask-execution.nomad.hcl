# The execution service itself as a Nomad job: two replicas that share the singleton work (the
# Consul watch, the event aggregation and the cleanup) through a Consul session and the key
# "trevask/execution/leader"; both serve the REST API and consume registry events.
#
# The image (deploy/image/Containerfile) is built without a container daemon, with buildah, and
# pushed with skopeo, tagged with the project's version (CMakeLists.txt):
#
#   scripts/build-image.sh --registry registry.example.com/trevask/execution
#
# That compiles the service in a Debian bookworm builder stage; `--prebuilt build` takes the
# binary of an existing Release build instead. The archive stays in
# build/image/trevask-execution.oci.tar. Then:
#
#   nomad job run -var image=registry.example.com/trevask/execution:1.0.0 \
#       deploy/nomad/trevask-execution.nomad.hcl
#
# The image runs /usr/local/bin/trevask-execution as the unprivileged user trevask (10001); the
# task's args replace its default "-config /etc/trevask/execution.yaml". The configuration below
# names /etc/trevask/mcp-server.nomad.tmpl, the image's copy of deploy/nomad/mcp-server.nomad.tmpl.
#
# The configuration is rendered into the task's secrets directory from Consul KV (addresses and
# settings, under trevask/execution/config/) and Vault (passwords and tokens), and the task
# restarts when either changes.

variable "image" {
  type        = string
  description = "The service's container image, with its tag."
}

variable "datacenters" {
  type    = list(string)
  default = ["dc1"]
}

job "trevask-execution" {
  datacenters = var.datacenters
  type        = "service"

  # One replica at a time, and only once the new one answers /ready (below): it has its Consul
  # session and its subscriptions, so the job keeps a leader candidate throughout.
  update {
    max_parallel      = 1
    health_check      = "checks"
    min_healthy_time  = "10s"
    healthy_deadline  = "3m"
    progress_deadline = "10m"
    auto_revert       = true
  }

  group "execution" {
    count = 2

    # Two replicas on one host would fail together.
    constraint {
      operator = "distinct_hosts"
      value    = "true"
    }

    network {
      port "http" {}
    }

    # The stopping replica releases the leader key and destroys its session at once, so the
    # other takes over within about a second; the grace period covers requests in flight.
    shutdown_delay = "0s"

    service {
      name = "trevask-execution"
      port = "http"
      tags = ["trevask", "execution"]

      check {
        name     = "ready"
        type     = "http"
        path     = "/ready"
        interval = "10s"
        timeout  = "3s"
      }

      check {
        name     = "alive"
        type     = "http"
        path     = "/health"
        interval = "10s"
        timeout  = "2s"

        check_restart {
          limit = 3
          grace = "3m" # start-up waits for Nomad, Consul, Vault, the registry and Redis
        }
      }
    }

    task "execution" {
      driver       = "docker"
      kill_signal  = "SIGTERM"
      kill_timeout = "15s" # server.shutdown_grace (10 s) and the last events

      config {
        image = var.image
        ports = ["http"]
        args  = ["-config", "/secrets/execution.yaml"]
      }

      vault {
        policies    = ["trevask-execution"]
        change_mode = "restart"
      }

      template {
        destination = "secrets/execution.yaml"
        change_mode = "restart"
        perms       = "0600"
        data        = <<-EOT
        environment: production
        registry_url: {{ key "trevask/execution/config/registry_url" }}
        cleanup_interval: {{ keyOrDefault "trevask/execution/config/cleanup_interval" "5m" }}
        logging:
          level: {{ keyOrDefault "trevask/execution/config/log_level" "info" }}
          format: json
          output: [stdout]
        server:
          host: 0.0.0.0
          port: {{ env "NOMAD_PORT_http" }}
          shutdown_grace: 10s
        auth:
          provider: {{ key "trevask/execution/config/auth_provider" }}
          issuer: {{ key "trevask/execution/config/auth_issuer" }}
          audience: [trevask-execution]
        {{- with secret "secret/data/trevask/execution" }}
          client_secret: "{{ .Data.data.idp_client_secret }}"
        {{- end }}
        vault:
          address: {{ key "trevask/execution/config/vault_address" }}
          namespace: {{ key "trevask/execution/config/vault_namespace" }}
        redis:
          address: {{ key "trevask/execution/config/redis_address" }}
        {{- with secret "secret/data/trevask/execution" }}
          password: "{{ .Data.data.redis_password }}"
        {{- end }}
        nomad:
          address: {{ key "trevask/execution/config/nomad_address" }}
          datacenter: {{ keyOrDefault "trevask/execution/config/nomad_datacenter" "dc1" }}
        {{- with secret "secret/data/trevask/execution" }}
          token: "{{ .Data.data.nomad_token }}"
        {{- end }}
          job_template_path: /etc/trevask/mcp-server.nomad.tmpl
        consul:
          address: {{ env "attr.unique.network.ip-address" }}:8500
        {{- with secret "secret/data/trevask/execution" }}
          token: "{{ .Data.data.consul_token }}"
        {{- end }}
        coordination:
          session_ttl: {{ keyOrDefault "trevask/execution/config/session_ttl" "15s" }}
          replica_id: {{ env "NOMAD_ALLOC_ID" }}
        EOT
      }

      # Measured on the Release build: about 16 MB resident idle and about 21 MB at the peak
      # under 64 keep-alive connections. 64 MB leaves room for bursts of launches and large
      # job lists; memory_max lets a replica borrow up to 128 MB before it is killed.
      resources {
        cpu        = 500
        memory     = 64
        memory_max = 128
      }
    }
  }
}
