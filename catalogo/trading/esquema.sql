-- Plantilla: trading (Trading, plantilla de reglas, estrategias y bitácora)
-- Versión: 1
-- Origen: la app de trading de la plataforma hospedada anterior (configuración
-- de riesgo por exchange, saldos, estrategias y bitácora por organización);
-- aquí es del usuario. Solo estructura: no se conecta a ningún exchange y no
-- guarda llaves de API.
-- Fechas en milisegundos desde la época Unix.

-- Reglas de riesgo por exchange y cuenta. Las cuentas nuevas nacen en testnet.
CREATE TABLE IF NOT EXISTS trading_exchange (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  exchange TEXT NOT NULL CHECK (trim(exchange) <> ''),
  cuenta TEXT NOT NULL DEFAULT '',
  testnet INTEGER NOT NULL DEFAULT 1 CHECK (testnet IN (0, 1)),
  riesgo_porcentaje REAL NOT NULL DEFAULT 1
    CHECK (typeof(riesgo_porcentaje) = 'real' AND riesgo_porcentaje > 0 AND riesgo_porcentaje <= 100),
  monto_por_operacion REAL NOT NULL DEFAULT 0
    CHECK (typeof(monto_por_operacion) = 'real' AND monto_por_operacion >= 0),
  modo_monto TEXT NOT NULL DEFAULT 'percent' CHECK (modo_monto IN ('percent', 'fixed')),
  una_por_par INTEGER NOT NULL DEFAULT 1 CHECK (una_por_par IN (0, 1)),
  max_operaciones_dia INTEGER NOT NULL DEFAULT 3
    CHECK (typeof(max_operaciones_dia) = 'integer' AND max_operaciones_dia >= 0),
  temporalidades TEXT NOT NULL DEFAULT '15m,1h,4h',
  pares TEXT NOT NULL DEFAULT 'BTC/USDT,ETH/USDT',
  lados TEXT NOT NULL DEFAULT 'both' CHECK (lados IN ('both', 'long', 'short')),
  apalancamiento REAL NOT NULL DEFAULT 1
    CHECK (typeof(apalancamiento) = 'real' AND apalancamiento BETWEEN 1 AND 125),
  stop_loss_porcentaje REAL NOT NULL DEFAULT 1
    CHECK (typeof(stop_loss_porcentaje) = 'real' AND stop_loss_porcentaje > 0),
  take_profit_porcentaje REAL NOT NULL DEFAULT 2
    CHECK (typeof(take_profit_porcentaje) = 'real' AND take_profit_porcentaje > 0),
  creado INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000),
  UNIQUE (exchange, cuenta)
);

CREATE TABLE IF NOT EXISTS trading_balance (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  exchange TEXT NOT NULL CHECK (trim(exchange) <> ''),
  activo TEXT NOT NULL CHECK (trim(activo) <> ''),
  cantidad REAL NOT NULL DEFAULT 0 CHECK (typeof(cantidad) = 'real'),
  valor_usd REAL NOT NULL DEFAULT 0 CHECK (typeof(valor_usd) = 'real'),
  actualizado INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000),
  UNIQUE (exchange, activo)
);

-- Estrategias: el código se guarda como texto y nunca se ejecuta aquí.
CREATE TABLE IF NOT EXISTS trading_script (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  nombre TEXT NOT NULL UNIQUE CHECK (trim(nombre) <> ''),
  descripcion TEXT NOT NULL DEFAULT '',
  codigo TEXT NOT NULL DEFAULT '',
  intervalo_minutos INTEGER NOT NULL DEFAULT 15
    CHECK (typeof(intervalo_minutos) = 'integer' AND intervalo_minutos >= 1),
  publico INTEGER NOT NULL DEFAULT 0 CHECK (publico IN (0, 1)),
  activo INTEGER NOT NULL DEFAULT 0 CHECK (activo IN (0, 1)),
  copiado_de TEXT NOT NULL DEFAULT '',
  creado INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000)
);

CREATE TABLE IF NOT EXISTS trading_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  id_script INTEGER REFERENCES trading_script (id) ON DELETE SET NULL,
  exchange TEXT NOT NULL DEFAULT '',
  par TEXT NOT NULL DEFAULT '',
  tipo TEXT NOT NULL DEFAULT 'info' CHECK (tipo IN ('info', 'senal', 'orden', 'error')),
  mensaje TEXT NOT NULL CHECK (trim(mensaje) <> ''),
  creado INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000)
);

CREATE INDEX IF NOT EXISTS trading_log_creado_idx ON trading_log (creado DESC);
