"""Endpoints that need a daemon of their own: the service restart ends it, and the cache clear with
Redis needs Redis in its configuration. Two daemons never run at once: they would share the namespace
names."""

import time

from support.api_endpoints import answer_addresses, api_daemon, redis_keys, refusal, resolve
from support.daemon import app_processes, sleep_app


def test_service_restart_is_an_orderly_exit(tmp_path):
    apps = [sleep_app("alpha"), sleep_app("beta")]
    with api_daemon(tmp_path, apps) as daemon:
        before = daemon.log_index()
        response = daemon.api.post("/service/restart")
        answered = time.monotonic()
        assert response.text == '{"status":"restart-requested"}'
        daemon.process.wait_for(r"service restart requested via api$", after=before)
        daemon.process.wait_for(r"^\[\*\] service restart requested$", after=before)
        delay = time.monotonic() - answered
        assert daemon.process.wait_exit() == 0, daemon.process.log()
        messages = daemon.process.messages()
    # The message leaves 250 ms after the answer (the reader adds a little).
    assert 0.2 <= delay < 5, delay
    assert "api server shutdown requested" in messages
    assert "app=beta namespace twns-2 removed" in messages and "app=alpha namespace twns-1 removed" in messages
    assert "shutdown signal received" not in messages
    assert not app_processes(apps)


def test_cache_clear_with_redis(tmp_path, upstream, redis):
    upstream.zone = {"redis.test": ["198.51.100.21"]}
    dns_section = {"cache": {"enabled": True, "ttl_secs": 300, "redis_addr": redis.address}}
    with api_daemon(tmp_path, [sleep_app("alpha")], upstreams=[upstream.address], dns=dns_section) as daemon:
        assert answer_addresses(resolve(daemon.dns_addr, "redis.test")) == ["198.51.100.21"]
        assert len(redis_keys(redis)) == 1
        redis.cli("SET", "unrelated", "stays")
        before = daemon.log_index()
        assert daemon.api.post("/dns/cache/clear").text == \
            '{"enabled":true,"memory_removed":1,"redis_removed":1}'
        daemon.process.wait_for(r"dns cache cleared memory_removed=1 redis_removed=Some\(1\)$", after=before)
        assert redis_keys(redis) == ["unrelated"]
        # Nothing cached anywhere: the upstream is asked again.
        resolve(daemon.dns_addr, "redis.test")
        assert len(upstream.queries("redis.test")) == 2

        redis.stop()
        before = daemon.log_index()
        assert refusal(daemon.api.post("/dns/cache/clear"), 500) == "internal server error"
        daemon.process.wait_for(r"api request failed: cannot clear DNS cache: ", after=before)
