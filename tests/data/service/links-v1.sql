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
-- Name: links; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.links (
    code text NOT NULL,
    long_url bytea NOT NULL,
    url_hash bytea NOT NULL,
    created_at timestamp with time zone DEFAULT now() NOT NULL
);


--
-- Name: snipwise_schema; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.snipwise_schema (
    version integer NOT NULL
);


--
-- Data for Name: links; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.links VALUES ('IuxgeCS', '\x687474703a2f2f6578616d706c652e6f72672f70616765', '\x88e20966ae2516badda5804f927d94e81c092cab6209c40ad13f71664042c335', '2026-12-17 09:34:34.352314+00');
INSERT INTO public.links VALUES ('JCG2nev', '\x68747470733a2f2f6578616d706c652e6f72672f6120623f783d3126793d74776f2b74687265652532422366726167', '\xd217b2b2e86d658509fcfa6d02094209d1f27b201b366cc3a7cf24a25786ca36', '2026-12-17 09:34:34.355423+00');
INSERT INTO public.links VALUES ('HLMbtfN', '\x68747470733a2f2f62c3bc636865722e6578616d706c652f73747261c39f653f713de697a5e69cac23c3bc', '\xaaeb79618a84c064412987999f294ac778ae6daa05b88e2285c63d1d694c02a5', '2026-12-17 09:34:34.356895+00');
INSERT INTO public.links VALUES ('3mDEziB', '\x6674703a2f2f66696c65732e6578616d706c652e6f72672f7075622f66696c652e747874', '\xc8ccb411876161ef38fdb960bf649ea58bb970478473755c2d6efdcb243afc4c', '2026-12-17 09:34:34.358014+00');
INSERT INTO public.links VALUES ('XVa2hCV', '\x687474703a2f2f6578616d706c652e6f72672f3f713d25343125324226616d703d3c7461673e', '\x61bb6f95cd9f7c87b9a0d976b32aa6349e03f594dbed92cf00eabd08d3d2eba4', '2026-12-17 09:34:34.359041+00');
INSERT INTO public.links VALUES ('h7uWsFZ', '\x68747470733a2f2f70686973682e6578616d706c652f6c6f67696e', '\x6f604175f9fb5591cb9350cada22491444eef66eb8db5f2341f8c057df2a079e', '2026-12-17 09:34:34.360166+00');
INSERT INTO public.links VALUES ('3PExEAC', '\x68747470733a2f2f7375622e70686973682e6578616d706c652f78', '\x053451775897c81958cd86f94d4660b4b99c6ab8575df47e7ff06c0302b8f85f', '2026-12-17 09:34:34.361198+00');


--
-- Data for Name: snipwise_schema; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.snipwise_schema VALUES (1);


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
-- PostgreSQL database dump complete
--


