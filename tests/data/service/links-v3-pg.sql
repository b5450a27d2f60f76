--
-- PostgreSQL database dump
--


-- Dumped from database version 15.18 (Debian 15.18-0+deb12u1)
-- Dumped by pg_dump version 15.18 (Debian 15.18-0+deb12u1)

SET statement_timeout = 0;
SET lock_timeout = 0;
SET idle_in_transaction_session_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SELECT pg_catalog.set_config('search_path', '', false);
SET check_function_bodies = false;
SET xmloption = content;
SET client_min_messages = warning;
SET row_security = off;

SET default_tablespace = '';

SET default_table_access_method = heap;

--
-- Name: api_keys; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.api_keys (
    name text NOT NULL,
    key_digest text NOT NULL,
    created_at timestamp with time zone DEFAULT now() NOT NULL,
    last_used_at timestamp with time zone,
    revoked_at timestamp with time zone
);


--
-- Name: link_visits_daily; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.link_visits_daily (
    code text NOT NULL,
    day integer NOT NULL,
    visits bigint DEFAULT 0 NOT NULL,
    bot_visits bigint DEFAULT 0 NOT NULL
);


--
-- Name: links; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.links (
    code text NOT NULL,
    long_url bytea NOT NULL,
    url_hash bytea NOT NULL,
    created_at timestamp with time zone DEFAULT now() NOT NULL,
    disabled boolean DEFAULT false NOT NULL,
    disabled_reason text,
    disabled_at timestamp with time zone,
    visits bigint DEFAULT 0 NOT NULL,
    bot_visits bigint DEFAULT 0 NOT NULL,
    last_visit_at timestamp with time zone
);


--
-- Name: snipwise_schema; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.snipwise_schema (
    version integer NOT NULL
);


--
-- Data for Name: api_keys; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.api_keys VALUES ('k1', '4c366055c9d612850318dbdc7192b52c002e43eae891e4ac595b9063ed751fd6', '2026-12-18 05:04:05.316471+00', '2026-12-18 05:04:05+00', NULL);


--
-- Data for Name: link_visits_daily; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.link_visits_daily VALUES ('third-link', 20805, 4, 1);


--
-- Data for Name: links; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.links VALUES ('lTIoAls', '\x68747470733a2f2f612e6578616d706c652f6f6e65', '\x06aeb7f757afefef8b9dfe269b55ea6f24b7ac1bdadc9916971824b18e5b7384', '2026-12-18 05:04:05.348638+00', false, NULL, NULL, 0, 0, NULL);
INSERT INTO public.links VALUES ('third-link', '\x68747470733a2f2f632e6578616d706c652f7468726565', '\x519e6946d406c7162c179b37fe9e4b14a39f61653667906e4a85c53631fa0817', '2026-12-18 05:04:05.38885+00', false, NULL, NULL, 4, 1, '2026-12-18 05:04:05+00');
INSERT INTO public.links VALUES ('kv6afHb', '\x68747470733a2f2f622e6578616d706c652f74776f', '\x42e00a8fab3b687b3a3b4a069b48212218cfc559b72a8012c5bd61d0e30196d2', '2026-12-18 05:04:05.368482+00', true, 'test', '2026-12-18 05:04:10.978953+00', 0, 0, NULL);


--
-- Data for Name: snipwise_schema; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.snipwise_schema VALUES (1);
INSERT INTO public.snipwise_schema VALUES (2);
INSERT INTO public.snipwise_schema VALUES (3);


--
-- Name: api_keys api_keys_key_digest_key; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.api_keys
    ADD CONSTRAINT api_keys_key_digest_key UNIQUE (key_digest);


--
-- Name: api_keys api_keys_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.api_keys
    ADD CONSTRAINT api_keys_pkey PRIMARY KEY (name);


--
-- Name: link_visits_daily link_visits_daily_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.link_visits_daily
    ADD CONSTRAINT link_visits_daily_pkey PRIMARY KEY (code, day);


--
-- Name: links links_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.links
    ADD CONSTRAINT links_pkey PRIMARY KEY (code);


--
-- Name: links links_url_hash_key; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.links
    ADD CONSTRAINT links_url_hash_key UNIQUE (url_hash);


--
-- Name: links_disabled; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX links_disabled ON public.links USING btree (code) WHERE disabled;


--
-- Name: link_visits_daily link_visits_daily_code_fkey; Type: FK CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.link_visits_daily
    ADD CONSTRAINT link_visits_daily_code_fkey FOREIGN KEY (code) REFERENCES public.links(code);


--
-- PostgreSQL database dump complete
--


