// The built binary with an image policy, against a real docker-registry on loopback: images are
// pinned to the digest that was checked, refusals are final and name their reason, an outage
// is one the caller may retry.
#include "tests/execution/stack_fixture.hpp"
#include "tests/support/oci_push.hpp"
#include "tests/support/registry_server.hpp"

namespace trevask::testing {
namespace {

using nlohmann::json;

// Each test starts with a fresh registry and an OCIPusher aimed at it. The usual order is push(),
// then startService() with the section from policy(), then create() or refusal(), since policy()
// and reference() both read the host of the registry that is running at that moment.
class ImagesTest : public StackTest {
 protected:
    void SetUp() override {
        StackTest::SetUp();
        // GTEST_SKIP leaves SetUp() at once and gtest then skips the test body, so the tests can
        // use registry_ and pusher_ without a null check.
        if (auto missing = MissingProgram({"docker-registry"})) {
            GTEST_SKIP() << *missing << " is not installed (scripts/setup.sh installs it)";
        }
        auto registry = RegistryServer::Start();
        // A fatal failure in SetUp() also keeps the body from running, and leaving here avoids
        // dereferencing a registry that did not start.
        ASSERT_TRUE(registry) << registry.error().Text();
        registry_ = std::move(*registry);
        pusher_ = std::make_unique<OCIPusher>(registry_->URL());
    }

    // The images section for the registry on loopback, trusting key.
    std::string policy(std::string_view verify, const SigningKey* key = nullptr,
                       std::string_view allowed = "") const {
        return ImagesSectionYAML(verify, registry_->Host(), key, allowed);
    }

    std::string reference(std::string_view repo, std::string_view tag) const {
        return fmt::format("{}/{}:{}", registry_->Host(), repo, tag);
    }

    // Pushes an image and, with a key, its cosign signature.
    PushedImage push(std::string_view repo, std::string_view tag, const SigningKey* key) {
        auto image =
            pusher_->PushSignedImage(std::string(repo), std::string(tag), registry_->Host(), key);
        // ASSERT cannot be used in a method that returns a value, so a failed push is recorded
        // here and an empty PushedImage goes back. The test runs on with an empty digest.
        EXPECT_TRUE(image) << (image ? "" : image.error().Text());
        return image ? *image : PushedImage{};
    }

    Result<http::ClientResponse> create(const std::string& server, const std::string& image) {
        // The server ID is derived from the name, so weather is sent as s-weather. A new name
        // therefore means a new server to the service, which the tests use to get a separate
        // launch for each image.
        json body = {{"server_id", "s-" + server},
                     {"server_name", server},
                     {"is_trevask_instance", true},
                     {"config", {{"identifier", image}}}};
        return client_.Post(Context::Background(), url("/v1/instances"), body.dump(), bearer());
    }

    // The refusal's status and message.
    std::pair<int, std::string> refusal(const std::string& server, const std::string& image) {
        auto created = create(server, image);
        if (!created) {
            // Status 0 marks a call that got no answer at all. It equals no HTTP status, so the
            // caller's comparison fails and the transport error is at hand as the message.
            return {0, created.error().Text()};
        }
        // Parsing with exceptions off turns a body that is not JSON into a discarded value. That
        // is not an object, so the raw body becomes the message and shows up in the failure
        // output.
        json answer = json::parse(created->body, nullptr, false);
        std::string message = answer.is_object() && answer.contains("error")
                                  ? answer["error"].value("message", "")
                                  : created->body;
        return {created->status, message};
    }

    std::unique_ptr<RegistryServer> registry_;
    std::unique_ptr<OCIPusher> pusher_;
};

TEST_F(ImagesTest, ATagIsPinnedToItsDigestAndANewStartSeesAMovedTag) {
    // The digest is kept from the push itself, so the checks below compare Nomad's job with what
    // the registry was given and not with what the service reports.
    const std::string first = push("acme/weather", "1.0", nullptr).digest;
    auto service = startService({.images_yaml = policy("off")});
    ASSERT_TRUE(awaitServing(*service) && awaitReady()) << service->Stdout();

    auto created = create("weather", reference("acme/weather", "1.0"));
    ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "");
    std::string job_id, alloc;
    ASSERT_TRUE(runningInstance("weather", job_id, alloc)) << service->Stdout();
    auto job = stack_->Nomad().Job(job_id);
    ASSERT_TRUE(job);
    // The pinned form joins the repository and the digest with @ and drops the tag. Nomad's driver
    // must get this form, because a tag could point elsewhere by the time the image is pulled.
    const std::string pinned = fmt::format("{}/acme/weather@{}", registry_->Host(), first);
    EXPECT_EQ((*job)["TaskGroups"][0]["Tasks"][0]["Config"]["image"], pinned) << job->dump();
    // The metadata keeps the reference as it was asked for, next to the digest it resolved to, so
    // an operator can still see the tag although the task itself runs by digest.
    EXPECT_EQ((*job)["Meta"]["image"], reference("acme/weather", "1.0"));
    EXPECT_EQ((*job)["Meta"]["image_digest"], first);
    auto inspect = client_.Get(Context::Background(), url("/v1/instances/" + job_id), bearer());
    ASSERT_TRUE(inspect && inspect->status == 200);
    json data = json::parse(inspect->body)["data"];
    EXPECT_EQ(data["image"], reference("acme/weather", "1.0"));
    EXPECT_EQ(data["image_digest"], first);

    // The tag moves: the running job keeps its digest, a new server's start pins the new one.
    const PushedImage moved = push("acme/weather", "1.0x", nullptr);
    // The new image first goes up under 1.0x, which brings its content into the repository.
    // Putting the same manifest under 1.0 then moves the tag, and the digest stays moved.digest
    // because it is computed from the manifest's bytes.
    ASSERT_TRUE(pusher_->PushManifest("acme/weather", "1.0", moved.manifest));
    const std::string second = moved.digest;
    // A start for weather would be answered with the job that already runs, so a second server
    // name is needed to make the service resolve the tag again.
    auto again = create("weather2", reference("acme/weather", "1.0"));
    ASSERT_TRUE(again && again->status == 201);
    std::string job2;
    ASSERT_TRUE(runningInstance("weather2", job2, alloc));
    EXPECT_EQ((*stack_->Nomad().Job(job2))["Meta"]["image_digest"], second);
    EXPECT_EQ((*stack_->Nomad().Job(job_id))["Meta"]["image_digest"], first);
    terminate(*service);
}

TEST_F(ImagesTest, EnforceRefusesWhatNoTrustedKeySignedAndLaunchesWhatOneDid) {
    // Both keys make valid signatures, but policy() is given only the first. The second one tells
    // an image with an untrusted signature from an image with none.
    const SigningKey trusted = SigningKey::Generate();
    const SigningKey stranger = SigningKey::Generate();
    push("acme/signed", "1", &trusted);
    push("acme/unsigned", "1", nullptr);
    push("acme/stranger", "1", &stranger);
    auto service = startService({.images_yaml = policy("enforce", &trusted)});
    ASSERT_TRUE(awaitServing(*service) && awaitReady()) << service->Stdout();

    // Each refusal has its own server name, so the jobsOf() check in the loop speaks for that case
    // alone. The third image is never pushed, which makes the registry answer that it does not
    // exist.
    const struct {
        std::string server, image, refused;
    } cases[] = {
        {"unsigned", reference("acme/unsigned", "1"), "image not signed"},
        {"stranger", reference("acme/stranger", "1"), "image signature not trusted"},
        {"missing", reference("acme/missing", "1"), "image not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        auto [status, message] = refusal(c.server, c.image);
        EXPECT_EQ(status, 422);
        EXPECT_TRUE(message.starts_with(c.refused)) << message;
        // The message has to carry the full reference, so that whoever reads it knows which image
        // was refused.
        EXPECT_NE(message.find(c.image), std::string::npos) << message;
        EXPECT_TRUE(jobsOf(c.server).empty());
    }
    auto created = create("signed", reference("acme/signed", "1"));
    ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "");
    std::string job, alloc;
    EXPECT_TRUE(runningInstance("signed", job, alloc));
    auto metrics = client_.Get(Context::Background(), url("/metrics"));
    ASSERT_TRUE(metrics);
    // Three images were refused before this launch, so a count of 1 shows that refusals are not
    // counted as verified.
    EXPECT_NE(
        metrics->body.find("trevask_execution_image_verifications_total{result=\"verified\"} 1"),
        std::string::npos);
    terminate(*service);
}

TEST_F(ImagesTest, WarnLaunchesAnUnsignedImageWithAWarning) {
    const SigningKey trusted = SigningKey::Generate();
    push("acme/unsigned", "1", nullptr);
    auto service = startService({.images_yaml = policy("warn", &trusted)});
    ASSERT_TRUE(awaitServing(*service) && awaitReady()) << service->Stdout();
    auto created = create("unsigned", reference("acme/unsigned", "1"));
    ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "");
    // A 201 and a running job would look the same with verification off. The logged warning is
    // what shows that the check ran and failed.
    ASSERT_TRUE(
        awaitRecord(*service, "Image failed verification, launching it as images.verify is warn"))
        << service->Stdout();
    std::string job, alloc;
    EXPECT_TRUE(runningInstance("unsigned", job, alloc));
    terminate(*service);
}

TEST_F(ImagesTest, RegistriesOutsideTheAllowedListAndRegistriesThatAreDown) {
    push("acme/weather", "1", nullptr);
    // Verification is off, so the refusal below can come only from the allowed list. The entry is
    // a host with a path, which covers acme/weather on this registry.
    auto service =
        startService({.images_yaml = policy("off", nullptr, registry_->Host() + "/acme")});
    ASSERT_TRUE(awaitServing(*service) && awaitReady()) << service->Stdout();

    auto [status, message] = refusal("elsewhere", "ghcr.io/evil/weather:1");
    EXPECT_EQ(status, 422);
    EXPECT_TRUE(message.starts_with("image not allowed")) << message;

    // Built while the registry still runs, because reference() asks registry_ for its host and the
    // next step leaves that pointer null.
    const std::string image = reference("acme/weather", "1");
    registry_.reset();  // stopped: nothing listens on its port
    // The image is on the allowed list, so the service has to ask the registry and finds it gone.
    // That gives 503, which a caller may retry, where a policy refusal gives 422.
    std::tie(status, message) = refusal("weather", image);
    EXPECT_EQ(status, 503);
    EXPECT_TRUE(message.starts_with("registry unavailable")) << message;
    EXPECT_TRUE(jobsOf("weather").empty());
    terminate(*service);
}

TEST_F(ImagesTest, ABasicAuthRegistryIsReadWithThePasswordVaultKeeps) {
    auto guarded = RegistryServer::Start({.username = "reader", .password = "vault-kept-pw"});
    ASSERT_TRUE(guarded) << guarded.error().Text();
    // This replaces the registry from SetUp(), which asks for no login. It must come before
    // policy(), reference() and push(), and pusher_ is rebuilt as well because the old one holds
    // the former URL and no credentials.
    registry_ = std::move(*guarded);
    pusher_ = std::make_unique<OCIPusher>(registry_->URL(), "reader", "vault-kept-pw");
    const std::string digest = push("acme/private", "1", nullptr).digest;
    stack_->Vault().Put(std::string(devstack::LocalStack::kRegistryCredentialsSecret),
                        {{"password", "vault-kept-pw"}});
    // The two-space indent makes this text a continuation of the images section that policy()
    // returns. It names the user and the Vault path but not the password, so a successful pull
    // proves that the service read Vault.
    const std::string credentials = fmt::format(
        "  credentials:\n    - registry: \"{}\"\n      username: reader\n"
        "      password_vault_path: secret/data/trevask/registry\n",
        registry_->Host());
    auto service = startService({.images_yaml = policy("off") + credentials});
    ASSERT_TRUE(awaitServing(*service) && awaitReady()) << service->Stdout();

    auto created = create("private", reference("acme/private", "1"));
    ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "");
    std::string job_id, alloc;
    ASSERT_TRUE(runningInstance("private", job_id, alloc)) << service->Stdout();
    EXPECT_EQ((*stack_->Nomad().Job(job_id))["Meta"]["image_digest"], digest);
    terminate(*service);
    // Searched after terminate(), so the output written during shutdown is covered too.
    EXPECT_EQ(service->Stdout().find("vault-kept-pw"), std::string::npos);
}

TEST_F(ImagesTest, AnEventRefusedByPolicyIsDeadLetteredOnceWithItsReason) {
    const SigningKey trusted = SigningKey::Generate();
    push("acme/unsigned", "1", nullptr);
    auto service = startService({.images_yaml = policy("enforce", &trusted)});
    ASSERT_TRUE(awaitServing(*service) && awaitReady()) << service->Stdout();
    publish("registry.server.updated",
            {{"server_id", "s-unsigned"},
             {"server_name", "unsigned"},
             {"is_trevask_instance", true},
             {"config", {{"identifier", reference("acme/unsigned", "1")}}},
             {"approved_by", "alice"},
             {"approved_at", "2024-05-01T10:00:00Z"}});
    // Waiting for the dead letter first gives the checks below a fixed point: by then the service
    // has finished with the event.
    ASSERT_TRUE(eventually([&] { return envelopes("registry.server.updated.dead-letter") == 1; }))
        << service->Stdout();
    auto dead = stack_->Redis().Cli({"XRANGE", "registry.server.updated.dead-letter", "-", "+"});
    ASSERT_TRUE(dead);
    EXPECT_NE(dead->find("image not signed"), std::string::npos) << *dead;
    // The Redis client prints a field name and its value on separate lines, so this text means a
    // deliveries field of 1. The refusal was final at the first delivery, with no retries before
    // it.
    EXPECT_NE(dead->find("deliveries\n1\n"), std::string::npos) << *dead;
    // No entry may stay pending on the source stream, otherwise the refused event would be
    // delivered again.
    EXPECT_EQ(pending("registry.server.updated"), "0");
    EXPECT_TRUE(jobsOf("unsigned").empty());
    terminate(*service);
}

}  // namespace
}  // namespace trevask::testing
