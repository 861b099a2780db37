// The app's configuration page: domain, kind of login and credentials, the
// upstream URLs they give, Save, and Test (a real login through "/check").
import React, { useState } from 'react';
import { css } from '@emotion/css';
import { AppPluginMeta, GrafanaTheme2, PluginConfigPageProps } from '@grafana/data';
import { Alert, Button, Field, FieldSet, Input, LoadingPlaceholder, RadioButtonGroup, SecretInput, useStyles2 } from '@grafana/ui';

import { ApiError, CheckAnswer, CheckRefusal, reloadPage, runCheck, saveSettings } from '../api';
import { checkDomain, domainHasScheme, domainHasUserinfo, LoginKind } from '../endpoints/endpoints';
import { CheckResult } from './CheckResult';
import {
  hasUnsavedChanges,
  initialForm,
  secretConfigured,
  SecretField,
  SettingsForm,
  settingsPayload,
  StoredSettings,
  storedAfterSave,
} from './settingsForm';

const KINDS: Array<{ label: string; value: LoginKind }> = [
  { label: 'API client', value: 'client' },
  { label: 'E-mail and password', value: 'user' },
];

const noSecret: SecretField = { typed: '', reset: false };

function fromMeta(meta: AppPluginMeta): StoredSettings {
  return {
    enabled: meta.enabled,
    pinned: meta.pinned,
    jsonData: meta.jsonData as StoredSettings['jsonData'],
    secureJsonFields: meta.secureJsonFields as StoredSettings['secureJsonFields'],
  };
}

export function ConfigPage({ plugin }: PluginConfigPageProps<AppPluginMeta>) {
  const styles = useStyles2(getStyles);
  // What the host has stored; changes only when Test saved without a reload.
  const [stored, setStored] = useState<StoredSettings>(() => fromMeta(plugin.meta));
  const [form, setForm] = useState<SettingsForm>(() => initialForm(fromMeta(plugin.meta)));
  const [busy, setBusy] = useState<'save' | 'test' | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [check, setCheck] = useState<CheckAnswer | CheckRefusal | null>(null);

  const domain = checkDomain(form.domain, form.kind);
  const domainError = 'error' in domain ? domain.error : 'missing' in domain ? 'Enter the Vantrel domain' : undefined;
  const usable = 'endpoints' in domain;
  const unsaved = hasUnsavedChanges(stored, form);
  const secretSet = secretConfigured(stored, 'vantrelSecret', form.secret);
  const passwordSet = secretConfigured(stored, 'vantrelPassword', form.password);

  const edit = (change: Partial<SettingsForm>) => setForm({ ...form, ...change });

  const save = async () => {
    const payload = settingsPayload(stored, form);
    await saveSettings(payload);
    return payload;
  };

  const onSave = async () => {
    setBusy('save');
    setFailure(null);
    try {
      await save();
      reloadPage();
    } catch (e) {
      setFailure(e instanceof ApiError ? e.message : String(e));
      setBusy(null);
    }
  };

  const onTest = async () => {
    setBusy('test');
    setFailure(null);
    setCheck(null);
    try {
      if (unsaved) {
        const payload = await save();
        setStored(storedAfterSave(stored, payload));
        setForm({ ...form, secret: noSecret, password: noSecret });
      }
      setCheck(await runCheck());
    } catch (e) {
      setFailure(e instanceof ApiError ? e.message : String(e));
    }
    setBusy(null);
  };

  return (
    <div className={styles.page}>
      <FieldSet label="Vantrel service">
        <Field
          label="Domain"
          description="The Vantrel domain, without https://, for example example.com"
          invalid={Boolean(domainError)}
          error={domainError}
        >
          <Input
            id="vantrel-domain"
            value={form.domain}
            placeholder="example.com"
            onChange={(e) => edit({ domain: e.currentTarget.value })}
          />
        </Field>
        {domainHasScheme(form.domain) && (
          <Alert severity="warning" title="The domain is written with a scheme">
            Write the domain without https:// in front: the plugin puts auth. and api. before whatever is written here.
          </Alert>
        )}
        {domainHasUserinfo(form.domain) && (
          <Alert severity="warning" title="The domain holds a user name or password (an @)">
            It would be sent to the service with every call, and the connection test refuses such a domain.
          </Alert>
        )}
        {'endpoints' in domain && (
          <dl className={styles.urls} aria-label="URLs the plugin will use">
            <dt>Login URL</dt>
            <dd>
              {domain.endpoints.loginUrl}
              {domain.endpoints.loginHost && <span> (host looked up as {domain.endpoints.loginHost})</span>}
            </dd>
            <dt>GraphQL URL</dt>
            <dd>
              {domain.endpoints.graphqlUrl}
              {domain.endpoints.graphqlHost && <span> (host looked up as {domain.endpoints.graphqlHost})</span>}
            </dd>
          </dl>
        )}
      </FieldSet>

      <FieldSet label="Login">
        <Field label="Kind of login" description="Only the kind chosen here is kept when you save">
          <RadioButtonGroup options={KINDS} value={form.kind} onChange={(kind) => edit({ kind })} />
        </Field>
        {form.kind === 'client' ? (
          <>
            <Field label="Client ID" description="The id of the API client">
              <Input id="vantrel-client-id" value={form.clientId} onChange={(e) => edit({ clientId: e.currentTarget.value })} />
            </Field>
            <Field label="Client secret" description="Stored encrypted by Grafana; never shown again">
              <SecretInput
                id="vantrel-secret"
                isConfigured={secretSet}
                value={form.secret.typed}
                onChange={(e) => edit({ secret: { typed: e.currentTarget.value, reset: form.secret.reset } })}
                onReset={() => edit({ secret: { typed: '', reset: true } })}
              />
            </Field>
          </>
        ) : (
          <>
            <Field label="E-mail address" description="The address to log in with">
              <Input id="vantrel-username" value={form.username} onChange={(e) => edit({ username: e.currentTarget.value })} />
            </Field>
            <Field label="Password" description="Stored encrypted by Grafana; never shown again">
              <SecretInput
                id="vantrel-password"
                isConfigured={passwordSet}
                value={form.password.typed}
                onChange={(e) => edit({ password: { typed: e.currentTarget.value, reset: form.password.reset } })}
                onReset={() => edit({ password: { typed: '', reset: true } })}
              />
            </Field>
          </>
        )}
      </FieldSet>

      <div className={styles.buttons}>
        <Button onClick={onSave} disabled={!usable || busy !== null}>
          Save
        </Button>
        <Button variant="secondary" onClick={onTest} disabled={!usable || busy !== null}>
          Test
        </Button>
      </div>
      {unsaved && <p className={styles.note}>Test saves the settings first.</p>}
      {busy === 'test' && <LoadingPlaceholder text="Testing the connection…" />}
      {failure && (
        <Alert severity="error" title="Something went wrong">
          {failure}
        </Alert>
      )}
      {check && <CheckResult answer={check} />}
    </div>
  );
}

const getStyles = (theme: GrafanaTheme2) => ({
  page: css({ maxWidth: theme.spacing(100) }),
  urls: css({
    display: 'grid',
    gridTemplateColumns: 'max-content 1fr',
    gap: theme.spacing(0.5, 2),
    margin: theme.spacing(0, 0, 2),
    dt: { color: theme.colors.text.secondary },
    dd: { fontFamily: theme.typography.fontFamilyMonospace, wordBreak: 'break-all', margin: 0 },
  }),
  buttons: css({ display: 'flex', gap: theme.spacing(1), marginBottom: theme.spacing(1) }),
  note: css({ color: theme.colors.text.secondary, marginBottom: theme.spacing(2) }),
});
