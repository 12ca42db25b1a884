-- Los últimos mensajes, mostrados del más antiguo al más reciente.
SELECT id, id_contacto, rol, cuerpo, creado_ms
FROM (
  SELECT id, id_contacto, rol, cuerpo, creado AS creado_ms
  FROM minegocio_mensajes
  WHERE id_contacto = :id_contacto
  ORDER BY creado DESC, id DESC
  LIMIT COALESCE(:limite, 100)
)
ORDER BY creado_ms, id;
