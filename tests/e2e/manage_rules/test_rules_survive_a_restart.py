"""Rules an administrator gives through the API live in the rules database: the configuration file
stays as it was, and the next start has every rule back, in the mark table from its first moment and
for the domains in the answers of its DNS forwarder."""

from support.api_endpoints import Api, answer, answer_addresses, api_daemon, nft_output_chain, nft_set, resolve
from support.daemon import sleep_app, start_daemon

RULES = {
    "ips": ["198.51.100.7", "2001:db8::7"],
    "cidrs": ["203.0.113.0/24", "2001:db8:1::/48"],
    "ports": ["tcp/8443", "udp/5000-5010"],
    "domains": ["shop.test"],
}


def test_rules_given_through_the_api_are_back_after_a_restart(tmp_path, upstream):
    upstream.zone = {"www.shop.test": ["198.51.100.30"], "www.imported.test": ["198.51.100.50"]}
    apps = [sleep_app("alpha"), sleep_app("beta")]
    with api_daemon(tmp_path, apps, upstreams=[upstream.address]) as first:
        config_text = first.config_path.read_bytes()
        for kind, items in RULES.items():
            answer(first.api.post(f"/apps/beta/rules/{kind}", json={"items": items}))
        answer(first.api.post("/apps/alpha/domains/import", json={"domains": ["imported.test"]}))
        listed = {kind: answer(first.api.get(f"/apps/beta/rules/{kind}"))["items"] for kind in RULES}
        api_bind = first.api.bind
    assert first.config_path.read_bytes() == config_text

    with start_daemon(first.config_path) as second:
        second.wait_started(["alpha", "beta"])
        api = Api(api_bind)
        assert {kind: answer(api.get(f"/apps/beta/rules/{kind}"))["items"] for kind in RULES} == listed
        assert sorted(item["value"] for item in answer(api.get("/apps/alpha/rules/domains"))["items"]) == \
            ["*.imported.test", "imported.test"]

        # Static rules are marked from the start ...
        assert nft_set("dst4_2") == ["198.51.100.7", "203.0.113.0/24"]
        assert nft_set("dst6_2") == ["2001:db8:1::/48", "2001:db8::7"]
        chain = nft_output_chain()
        assert "tcp dport 8443 meta mark set 0x00001002" in chain
        assert "udp dport 5000-5010 meta mark set 0x00001002" in chain
        # ... and domains, the imported one too, as their answers come in.
        assert answer_addresses(resolve(first.dns_addr, "www.shop.test")) == ["198.51.100.30"]
        assert answer_addresses(resolve(first.dns_addr, "www.imported.test")) == ["198.51.100.50"]
        assert "198.51.100.30" in nft_set("dst4_2") and "198.51.100.50" in nft_set("dst4_1")
        assert second.stop() == 0, second.log()
    assert first.config_path.read_bytes() == config_text
